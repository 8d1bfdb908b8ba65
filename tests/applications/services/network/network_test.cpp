// Network start-up on the virtual clock: "network" means the stack runs, threads prepare
// themselves before using the kit, and interface changes keep to the core lock.

#include <gtest/gtest.h>
#include <kernel/board.h>
#include <netkit/net_core.h>
#include <netkit/net_iface.h>
#include <netkit/net_kit.h>
#include <netkit/net_mgr.h>
#include <network/network.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "firmware_run.h"

namespace {

// Runs body on a fresh boot with the interface table at power-on.
void boot(const std::function<void()>& body) {
    // net_kit_reset runs inside the firmware run and before body, so each test starts from the
    // table at power-on rather than one left by an earlier test, such as the address written at
    // the start of the second test.
    run_firmware([&] {
        net_kit_reset();
        body();
    });
}

// Runs fn in a thread of its own and waits until it has ended.
void in_thread(const char* name, std::function<void()> fn) {
    // fn is taken by value and &fn becomes the context, so the capture-less callback can reach the
    // std::function through void*; the copy lives in this frame until vemi_thread_join returns.
    VemiThread* thread = vemi_thread_alloc_ex(
        name, 4096,
        [](void* context) -> int32_t {
            (*static_cast<std::function<void()>*>(context))();
            return 0;
        },
        &fn);
    vemi_thread_start(thread);
    vemi_thread_join(thread);
    // Freed only after the join, so the thread never outlives its handle or the fn it points at.
    vemi_thread_free(thread);
}

// Shared by the second test and by the death-test bodies that write the Wi-Fi address.
const uint8_t kAddress[4] = {192, 168, 5, 9};

}  // namespace

TEST(NetworkTest, OpeningNetworkWaitsUntilTheStackRuns) {
    boot([] {
        struct Opener {
            bool returned = false;
            bool stack_was_running = false;
            // Starts non-null, so the final nullptr check shows the thread really stored what
            // vemi_record_open returned.
            void* data = reinterpret_cast<void*>(1);
        } opener;
        VemiThread* thread = vemi_thread_alloc_ex(
            "opener", 2048,
            [](void* context) -> int32_t {
                auto* o = static_cast<Opener*>(context);
                // Blocks here until the record can be opened; the stack state is sampled straight
                // after it returns.
                o->data = vemi_record_open(RECORD_NETWORK);
                o->stack_was_running = net_core_is_running();
                o->returned = true;
                vemi_record_close(RECORD_NETWORK);
                return 0;
            },
            &opener);
        vemi_thread_start(thread);
        // 50 ms of board time lets the opener run as far as it can; without the start hook it must
        // still be stuck in the open.
        vemi_delay_ms(50);
        EXPECT_FALSE(opener.returned) << "\"network\" opened before the stack was started";
        EXPECT_FALSE(net_core_is_running());

        // in_thread returns only once the hook has finished, so the stack is running before the
        // opener is joined.
        in_thread("Hook thread", [] { network_on_system_start(); });
        // Joined before its fields are read, so returned and stack_was_running hold their final
        // values.
        vemi_thread_join(thread);
        vemi_thread_free(thread);
        EXPECT_TRUE(opener.returned);
        EXPECT_TRUE(opener.stack_was_running);
        EXPECT_EQ(opener.data, nullptr);
    });
}

TEST(NetworkTest, PreparedThreadsUseTheKitAndChangeInterfacesUnderTheLock) {
    boot([] {
        // Before the stack runs the board sets the table up freely.
        net_iface_set_address(NetIfaceWifi, kAddress);
        network_on_system_start();
        Network* network = static_cast<Network*>(vemi_record_open(RECORD_NETWORK));
        in_thread("user", [network] {
            network_init_current_thread(network);
            network_init_current_thread(network);  // a second time changes nothing
            // The allocation is the kit use that the death tests show aborting on an unprepared
            // thread.
            NetMgr* mgr = net_mgr_alloc();
            net_mgr_free(mgr);

            const uint8_t locked[4] = {10, 1, 2, 3};
            net_core_lock();
            net_core_lock();  // the lock is recursive
            net_iface_set_address(NetIfaceWifi, locked);
            net_core_unlock();
            net_core_unlock();
            // The write made under the doubled lock must have landed.
            EXPECT_EQ(0, memcmp(net_iface_get(NetIfaceWifi).address, locked, 4));

            // On the stack's own thread no lock is needed; the caller waits until it has run.
            struct Seen {
                std::string thread;
            } seen;
            // The call blocks until the callback has run on the stack's thread, which is why seen
            // can live on this thread's stack.
            net_core_call_wait(
                [](void* context) {
                    static_cast<Seen*>(context)->thread =
                        vemi_thread_get_name(vemi_thread_get_current_id());
                    net_iface_set_address(NetIfaceWifi, kAddress);
                },
                &seen);
            // The callback ran on the thread named TcpIp, not on the caller.
            EXPECT_EQ(seen.thread, "TcpIp");
            EXPECT_EQ(0, memcmp(net_iface_get(NetIfaceWifi).address, kAddress, 4));
            // Undoes the preparation before the thread ends; after this, kit use aborts, as the
            // KitUsedAfterThePreparationWasUndone case shows.
            network_deinit_current_thread(network);
        });
        vemi_record_close(RECORD_NETWORK);
    });
}

namespace {

// One death case: name also becomes the test-name suffix, and message is the pattern EXPECT_DEATH
// matches against the output.
struct Misuse {
    const char* name;
    std::function<void()> body;  // runs on the test thread after the stack has started
    const char* message;
};

// gtest prints a parameter with this; only the name is printed, since std::function cannot be
// streamed.
void PrintTo(const Misuse& m, std::ostream* os) {
    *os << m.name;
}

}  // namespace

class NetworkDeathTest : public ::testing::TestWithParam<Misuse> {};

TEST_P(NetworkDeathTest, StopsTheDevice) {
    // The threadsafe style re-runs the test binary for the child, because the firmware run starts
    // threads and a plain fork would copy only the forking thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each body runs after network_on_system_start, since before the stack runs the table may be
    // changed freely.
    EXPECT_DEATH(boot([] {
                     network_on_system_start();
                     GetParam().body();
                 }),
                 GetParam().message);
}

// The name generator returns param.name, so each name must be unique and contain only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Network, NetworkDeathTest,
    ::testing::Values(Misuse{"KitUsedByAnUnpreparedThread", [] { net_mgr_alloc(); },
                             "Network used from a thread without network_init_current_thread"},
                      Misuse{"KitUsedAfterThePreparationWasUndone",
                             [] {
                                 network_init_current_thread(nullptr);
                                 network_deinit_current_thread(nullptr);
                                 // The thread was prepared and then undone, so this use must abort
                                 // just like one that was never prepared.
                                 net_mgr_alloc();
                             },
                             "Network used from a thread without network_init_current_thread"},
                      Misuse{"CallIntoTheStackFromAnUnpreparedThread",
                             [] { net_core_call_wait([](void*) {}, nullptr); },
                             "Network used from a thread without network_init_current_thread"},
                      Misuse{"InterfaceChangedWithoutTheLock",
                             [] {
                                 network_init_current_thread(nullptr);
                                 // The thread is prepared but holds no core lock, so this fails on
                                 // the lock check.
                                 net_iface_set_address(NetIfaceWifi, kAddress);
                             },
                             "Function called without core lock"},
                      Misuse{"InterfaceChangedFromAnInterrupt",
                             [] {
                                 board_irq_attach(
                                     5, "EXTI5", 1,
                                     [](void*) { net_iface_set_address(NetIfaceWifi, kAddress); },
                                     nullptr);
                                 board_irq_raise(5);
                                 // One millisecond of board time lets the raised interrupt run its
                                 // handler before the body returns.
                                 vemi_delay_ms(1);
                             },
                             "Function called from an ISR"},
                      Misuse{"LockTakenInAnInterrupt",
                             [] {
                                 board_irq_attach(
                                     5, "EXTI5", 1, [](void*) { net_core_lock(); }, nullptr);
                                 // Taking the core lock from an interrupt aborts with the same ISR
                                 // message as changing an interface there.
                                 board_irq_raise(5);
                                 vemi_delay_ms(1);
                             },
                             "Function called from an ISR"}),
    [](const ::testing::TestParamInfo<Misuse>& p) { return p.param.name; });

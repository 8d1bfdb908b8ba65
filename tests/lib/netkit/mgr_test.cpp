// The connection manager: timers on the board clock, wake-ups from other threads, helper
// connections, the device's own loopback, the kit's reset between boots, and misuse.

#include <gtest/gtest.h>
#include <kernel/kernel.h>
#include <netkit/net_dns.h>
#include <netkit/net_kit.h>
#include <netkit/net_mgr.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include <string>
#include <vector>

#include "netkit_support.h"

namespace {

struct Fired {
    std::vector<uint32_t> ticks;
};

// Appends the board tick at each callback, so tests can compare firing times against a start tick.
void record_tick(void* arg) {
    static_cast<Fired*>(arg)->ticks.push_back(vemi_get_tick());
}

}  // namespace

TEST(NetMgrTimer, OnceRepeatRunNowResetAndCancel) {
    run_firmware(
        [] {
            NetMgr* mgr = net_mgr_alloc();
            Fired once, repeat, now, cancelled;
            uint32_t t0 = vemi_get_tick();
            // The once timer is due at 40 ms and the repeat timer every 30 ms. The run-now timer
            // fires in the first round and not again within 200 ms, since its period is 1000 ms.
            // The 20 ms timer is freed before its first expiry.
            net_mgr_timer_add(mgr, 40, NetTimerOnce, record_tick, &once);
            net_mgr_timer_add(mgr, 30, NetTimerRepeat, record_tick, &repeat);
            net_mgr_timer_add(mgr, 1000, NetTimerRepeat | NetTimerRunNow, record_tick, &now);
            NetTimer* gone = net_mgr_timer_add(mgr, 20, NetTimerRepeat, record_tick, &cancelled);
            // A zero time-out runs one round without sleeping.
            net_mgr_poll(mgr, 0);
            ASSERT_EQ(now.ticks.size(), 1u) << "a run-now timer fires in the first round";
            net_mgr_timer_free(mgr, gone);
            while (vemi_get_tick() - t0 < 200) net_mgr_poll(mgr, 1000);
            ASSERT_EQ(once.ticks.size(), 1u);
            EXPECT_GE(once.ticks[0] - t0, 40u);
            EXPECT_TRUE(cancelled.ticks.empty());
            // Within 200 ms a 30 ms repeat timer can fire up to six times (30 to 180 ms); at least
            // five firings are required.
            ASSERT_GE(repeat.ticks.size(), 5u);
            for (size_t i = 0; i < repeat.ticks.size(); i++)
                EXPECT_GE(repeat.ticks[i] - t0, 30u * (i + 1));
            EXPECT_EQ(now.ticks.size(), 1u);
            net_mgr_free(mgr);
        },
        real_clock());
}

// The web server polls with a 1000 ms time-out; a 50 ms timer must still fire on time.
TEST(NetMgrTimer, PollSleepEndsAtTheNextExpiry) {
    run_firmware(
        [] {
            NetMgr* mgr = net_mgr_alloc();
            Fired f;
            uint32_t t0 = vemi_get_tick();
            net_mgr_timer_add(mgr, 50, NetTimerOnce, record_tick, &f);
            // A single poll with a 5000 ms time-out must return soon after the 50 ms timer is due,
            // not at the time-out.
            net_mgr_poll(mgr, 5000);
            uint32_t after_first = vemi_get_tick() - t0;
            while (f.ticks.empty() && vemi_get_tick() - t0 < 5000) net_mgr_poll(mgr, 5000);
            ASSERT_EQ(f.ticks.size(), 1u);
            EXPECT_GE(f.ticks[0] - t0, 50u);
            EXPECT_LT(f.ticks[0] - t0, 500u) << "the poll slept past the timer";
            EXPECT_LT(after_first, 500u);
            net_mgr_free(mgr);
        },
        real_clock());
}

// Reset moves the next expiry to now + period (the stream heartbeat after a pong); a timer
// may free itself from its own callback.
TEST(NetMgrTimer, ResetPostponesAndSelfFreeIsSafe) {
    run_firmware(
        [] {
            struct Ctx {
                NetMgr* mgr;
                NetTimer* self;
                int count;
            } ctx{net_mgr_alloc(), nullptr, 0};
            Fired f;
            uint32_t t0 = vemi_get_tick();
            NetTimer* hb = net_mgr_timer_add(ctx.mgr, 60, NetTimerRepeat, record_tick, &f);
            // On its third run this timer frees itself from inside its own callback; count staying
            // at 3 until 200 ms shows that it never runs again.
            ctx.self = net_mgr_timer_add(
                ctx.mgr, 10, NetTimerRepeat,
                [](void* arg) {
                    auto* c = static_cast<Ctx*>(arg);
                    if (++c->count == 3) net_mgr_timer_free(c->mgr, c->self);
                },
                &ctx);
            while (vemi_get_tick() - t0 < 40) net_mgr_poll(ctx.mgr, 5);
            ASSERT_TRUE(f.ticks.empty());
            net_mgr_timer_reset(hb);  // at ~40 ms: next expiry ~100 ms, not 60 ms
            uint32_t reset_at = vemi_get_tick();
            while (f.ticks.empty()) net_mgr_poll(ctx.mgr, 100);
            // The first firing comes at least a full period after the reset, not at the original
            // 60 ms.
            EXPECT_GE(f.ticks[0] - reset_at, 60u);
            while (vemi_get_tick() - t0 < 200) net_mgr_poll(ctx.mgr, 100);
            EXPECT_EQ(ctx.count, 3);
            net_mgr_free(ctx.mgr);
        },
        real_clock());
}

namespace {

// conn_id is the helper this record belongs to; data holds each wake-up payload in arrival order.
struct Received {
    uint64_t conn_id;
    std::vector<std::string> data;
    int closes = 0;
    int polls = 0;
};

// Helper callback: copies each wake-up payload into a string, and counts close events and poll
// rounds.
void helper_events(NetConn* conn, NetEvent ev, void* ev_data) {
    auto* r = static_cast<Received*>(conn->fn_data);
    if (ev == NetEventWakeup) {
        auto* w = static_cast<NetWakeup*>(ev_data);
        r->data.emplace_back(static_cast<const char*>(w->data), w->len);
    } else if (ev == NetEventClose) {
        r->closes++;
    } else if (ev == NetEventPoll) {
        r->polls++;
    }
}

struct Poster {
    NetMgr* mgr;
    const std::vector<uint64_t>* ids;
    int thread_no;
    int count;
};

// Poster thread body: sends count wake-ups, cycling over the ids.
int32_t post_many(void* arg) {
    auto* p = static_cast<Poster*>(arg);
    for (int i = 0; i < p->count; i++) {
        // With three ids, posts 0, 3, 6 and so on go to the first helper, and posts 1, 4, 7 to the
        // second.
        size_t target = size_t(i) % p->ids->size();
        // Payload names the connection it is meant for, the poster and the sequence number.
        std::string msg = std::to_string((*p->ids)[target]) + ":" + std::to_string(p->thread_no) +
                          ":" + std::to_string(i);
        net_mgr_wakeup(p->mgr, (*p->ids)[target], msg.data(), msg.size());
        // Yields every 97 posts so that posters of different priorities interleave.
        if (i % 97 == 0) vemi_thread_yield();
    }
    return 0;
}

}  // namespace

TEST(NetMgrWakeup, ManyThreadsUnderLoadLoseNothingAndNeverMisdeliver) {
    run_firmware(
        [] {
            NetMgr* mgr = net_mgr_alloc();
            Received r[3];
            std::vector<uint64_t> ids;
            for (Received& x : r) {
                NetConn* h = net_mgr_add_helper(mgr, helper_events, &x);
                x.conn_id = h->id;
                ids.push_back(h->id);
                // A helper's user data must start zeroed.
                for (uint8_t b : h->user_data) ASSERT_EQ(b, 0) << "user data starts zeroed";
            }
            EXPECT_NE(ids[0], ids[1]);
            constexpr int kThreads = 4, kPosts = 600;
            Poster posters[kThreads];
            VemiThread* threads[kThreads];
            for (int t = 0; t < kThreads; t++) {
                posters[t] = Poster{mgr, &ids, t, kPosts};
                threads[t] = vemi_thread_alloc_ex("poster", 4096, post_many, &posters[t]);
                // The four posters run at priorities 15, 16, 17 and 15.
                vemi_thread_set_priority(threads[t], VemiThreadPriority(15 + t % 3));
                vemi_thread_start(threads[t]);
            }
            size_t total = 0;
            // Waits until all 2400 posts (4 threads × 600) have arrived, which shows none was
            // lost.
            poll_until(mgr, [&] {
                total = r[0].data.size() + r[1].data.size() + r[2].data.size();
                return total == size_t(kThreads * kPosts);
            });
            for (VemiThread* t : threads) {
                vemi_thread_join(t);
                vemi_thread_free(t);
            }
            // Each connection got only its own posts, each poster's in the order posted.
            for (Received& x : r) {
                // Latest sequence number seen from each poster; the four slots match kThreads.
                int last[kThreads] = {-1, -1, -1, -1};
                for (const std::string& m : x.data) {
                    unsigned long long id;
                    int thread_no, seq;
                    ASSERT_EQ(sscanf(m.c_str(), "%llu:%d:%d", &id, &thread_no, &seq), 3);
                    EXPECT_EQ(id, x.conn_id);
                    // Sequence numbers must rise strictly per poster, so no post is reordered or
                    // delivered twice within one poster's stream.
                    EXPECT_GT(seq, last[thread_no]);
                    last[thread_no] = seq;
                }
            }
            net_mgr_free(mgr);
            // Freeing the manager closes each helper exactly once.
            for (Received& x : r) EXPECT_EQ(x.closes, 1);
        },
        real_clock());
}

// The channel holds NET_MGR_WAKEUP_QUEUE posts: a foreign poster then waits until the owner
// polls; the owner's own posts never wait; posts to a closed id are dropped.
TEST(NetMgrWakeup, ForeignPostersWaitOnAFullChannelOwnPostsNever) {
    run_firmware(
        [] {
            NetMgr* mgr = net_mgr_alloc();
            Received r;
            NetConn* h = net_mgr_add_helper(mgr, helper_events, &r);
            // Static because the thread lambda cannot capture; reset on each run.
            static std::atomic<int> posted;
            posted = 0;
            struct Arg {
                NetMgr* mgr;
                uint64_t id;
            } arg{mgr, h->id};
            VemiThread* t = vemi_thread_alloc_ex(
                "poster", 4096,
                [](void* a) -> int32_t {
                    auto* p = static_cast<Arg*>(a);
                    for (int i = 0; i < NET_MGR_WAKEUP_QUEUE + 10; i++) {
                        net_mgr_wakeup(p->mgr, p->id, "x", 1);
                        posted++;
                    }
                    return 0;
                },
                &arg);
            vemi_thread_start(t);
            // After 50 ms the poster has filled the channel exactly and is waiting on its next
            // post, because the owner has not polled yet.
            vemi_delay_ms(50);
            EXPECT_EQ(posted.load(), NET_MGR_WAKEUP_QUEUE) << "the poster waits on a full channel";
            // The owner's own 1000 posts onto the full channel return without waiting.
            for (int i = 0; i < 1000; i++) net_mgr_wakeup(mgr, h->id, "own", 3);
            // Every post arrives: the poster's NET_MGR_WAKEUP_QUEUE + 10 plus the owner's 1000.
            // The poster's last 10 get through as the owner's polls drain the channel.
            poll_until(mgr,
                       [&] { return r.data.size() == size_t(NET_MGR_WAKEUP_QUEUE + 10 + 1000); });
            vemi_thread_join(t);
            vemi_thread_free(t);

            NetConn* gone = net_mgr_add_helper(mgr, helper_events, &r);
            uint64_t gone_id = gone->id;
            // close_now makes the next poll round close the helper and remove it.
            gone->close_now = true;
            net_mgr_poll(mgr, 0);
            EXPECT_EQ(net_mgr_find(mgr, gone_id), nullptr);
            size_t before = r.data.size();
            net_mgr_wakeup(mgr, gone_id, "late", 4);
            net_mgr_poll(mgr, 0);
            EXPECT_EQ(r.data.size(), before) << "a post to a closed connection is dropped";
            // Helpers also receive a poll event on every round.
            EXPECT_GT(r.polls, 0);
            net_mgr_free(mgr);
        },
        real_clock());
}

namespace {

struct Echo {
    std::string got;
    std::vector<std::string> events;
    NetConn* conn = nullptr;
    NetAddr local{}, remote{};
    // Defaults to Wi-Fi, so NetIfaceLoopback found here afterwards shows the accept event set it.
    NetIface iface = NetIfaceWifi;
    std::string error;
};

void record(Echo* e, const char* name) {
    e->events.push_back(name);
}

// Records the accepted connection's addresses and interface, then echoes each read back and
// empties the receive buffer.
void echo_server(NetConn* c, NetEvent ev, void*) {
    auto* e = static_cast<Echo*>(c->fn_data);
    if (ev == NetEventAccept) {
        record(e, "accept");
        e->local = c->local;
        e->remote = c->remote;
        e->iface = c->iface;
    } else if (ev == NetEventRead) {
        net_conn_send(c, c->recv.data, c->recv.len);
        net_buf_remove(&c->recv, 0, c->recv.len);
    }
}

// Non-null connect data means the connect failed, and an error carrying a message text and then a
// close follow. On success the client sends "ping", and the echo collects in got.
void echo_client(NetConn* c, NetEvent ev, void* data) {
    auto* e = static_cast<Echo*>(c->fn_data);
    if (ev == NetEventConnect) {
        record(e, data ? "connect-failed" : "connect");
        if (!data) net_conn_send(c, "ping", 4);
    } else if (ev == NetEventRead) {
        e->got.append(reinterpret_cast<char*>(c->recv.data), c->recv.len);
        net_buf_remove(&c->recv, 0, c->recv.len);
    } else if (ev == NetEventError) {
        record(e, "error");
        e->error = static_cast<const char*>(data);
    } else if (ev == NetEventClose) {
        record(e, "close");
    }
}

std::string ip(const NetAddr& a) {
    return std::to_string(a.ip[0]) + "." + std::to_string(a.ip[1]) + "." + std::to_string(a.ip[2]) +
           "." + std::to_string(a.ip[3]);
}

}  // namespace

// 127.0.0.1 from firmware code is the device itself: served in-process by the device's own
// listener, with loopback addresses on both ends; a port nobody listens on is refused.
TEST(NetMgrLoopback, InProcessConnectionsAndRefusal) {
    run_firmware(
        [] {
            NetMgr* mgr = net_mgr_alloc();
            Echo server, client, nobody;
            NetConn* l = net_mgr_listen(mgr, "tcp://127.0.0.1:7777", echo_server, &server);
            ASSERT_NE(l, nullptr);
            for (int i = 0; i < NET_IFACE_COUNT; i++)
                EXPECT_EQ(net_conn_host_port(l, NetIface(i)), 0) << "no host side for the loopback";
            // The interface is known as soon as connect returns, before any poll.
            NetConn* c = net_mgr_connect(mgr, "tcp://127.0.0.1:7777", echo_client, &client);
            EXPECT_EQ(c->iface, NetIfaceLoopback);
            poll_until(mgr, [&] { return client.got == "ping"; });
            EXPECT_EQ(server.iface, NetIfaceLoopback);
            EXPECT_EQ(ip(server.remote), "127.0.0.1");
            EXPECT_EQ(server.local.port, 7777);
            // The server's remote port equals the client's local port, so both ends describe the
            // same connection.
            EXPECT_EQ(server.remote.port, c->local.port);
            EXPECT_EQ(ip(c->remote), "127.0.0.1");

            // Nobody listens on 7778.
            net_mgr_connect(mgr, "tcp://127.0.0.1:7778", echo_client, &nobody);
            poll_until(mgr,
                       [&] { return !nobody.events.empty() && nobody.events.back() == "close"; });
            // A refused connection goes through a failed connect, an error and a close, in that
            // order.
            EXPECT_EQ(nobody.events,
                      (std::vector<std::string>{"connect-failed", "error", "close"}));
            EXPECT_EQ(nobody.error, "connection refused");
            net_mgr_free(mgr);
            // Freeing the manager closes the remaining client connection.
            EXPECT_EQ(client.events.back(), "close");
        },
        real_clock());
}

// The device's stack has room for a fixed number of TCP connections (both ends of a loopback
// connection count) and listeners, shared by every manager: one more is refused with a clear
// error, and what is freed can be taken again.
TEST(NetMgrLoopback, TheStacksLimitsHoldAndFreedSlotsReturn) {
    run_firmware(
        [] {
            // The second round can take every listener again only because net_mgr_free returned
            // the first round's slots.
            for (int round = 0; round < 2; round++) {
                NetMgr* mgr = net_mgr_alloc();
                std::vector<NetConn*> listeners;
                for (int i = 0; i < NET_STACK_MAX_LISTENERS; i++) {
                    std::string url = "tcp://127.0.0.1:" + std::to_string(7000 + i);
                    listeners.push_back(net_mgr_listen(mgr, url.c_str(), echo_server, nullptr));
                    ASSERT_NE(listeners.back(), nullptr) << round << " " << i;
                }
                // One listener over the limit is refused.
                EXPECT_EQ(net_mgr_listen(mgr, "tcp://127.0.0.1:7100", echo_server, nullptr),
                          nullptr);
                net_mgr_free(mgr);
            }

            NetMgr* mgr = net_mgr_alloc();
            Echo server;
            ASSERT_NE(net_mgr_listen(mgr, "tcp://127.0.0.1:7777", echo_server, &server), nullptr);
            // Each loopback connection takes two TCP slots (the client end and the accepted end),
            // so NET_STACK_MAX_TCP / 2 clients fill the stack; a limit of 8, for example, allows
            // 4.
            std::vector<Echo> clients(NET_STACK_MAX_TCP / 2);
            std::vector<NetConn*> conns;
            for (Echo& e : clients)
                conns.push_back(net_mgr_connect(mgr, "tcp://127.0.0.1:7777", echo_client, &e));
            auto all_answered = [&] {
                for (const Echo& e : clients)
                    if (e.got != "ping") return false;
                return true;
            };
            // Every client has had its echo, so all connections are fully set up.
            poll_until(mgr, all_answered);

            Echo refused;
            // One more connect is refused because both ends would need slots.
            net_mgr_connect(mgr, "tcp://127.0.0.1:7777", echo_client, &refused);
            poll_until(mgr,
                       [&] { return !refused.events.empty() && refused.events.back() == "close"; });
            EXPECT_EQ(refused.events,
                      (std::vector<std::string>{"connect-failed", "error", "close"}));
            EXPECT_EQ(refused.error, "out of connections");

            // One connection ends at both ends: its two slots serve a new one.
            conns[0]->close_now = true;
            Echo again;
            // The freed slots come back only once both ends of the closed connection are gone,
            // which may take several polls. Each attempt starts from a fresh Echo and waits for
            // the echo or a close, for up to 50 attempts.
            for (int attempt = 0; attempt < 50 && again.got != "ping"; attempt++) {
                again = Echo{};
                net_mgr_connect(mgr, "tcp://127.0.0.1:7777", echo_client, &again);
                poll_until(mgr, [&] {
                    return again.got == "ping" ||
                           (!again.events.empty() && again.events.back() == "close");
                });
            }
            EXPECT_EQ(again.got, "ping");
            net_mgr_free(mgr);
        },
        real_clock());
}

// The listener and the client belong to managers on different threads (web server and the
// cloud bridge).
TEST(NetMgrLoopback, AcrossManagersOnTwoThreads) {
    run_firmware(
        [] {
            NetMgr* mgr = net_mgr_alloc();
            Echo server;
            ASSERT_NE(net_mgr_listen(mgr, "tcp://0.0.0.0:7000", echo_server, &server), nullptr);
            // Static because the thread lambda captures nothing.
            static std::atomic<bool> finished;
            static std::string reply;
            finished = false;
            VemiThread* t = vemi_thread_alloc_ex(
                "bridge", 8192,
                [](void*) -> int32_t {
                    // The bridge thread allocates its own manager, since a manager may only be
                    // polled by the thread that owns it.
                    NetMgr* own = net_mgr_alloc();
                    Echo client;
                    net_mgr_connect(own, "tcp://127.0.0.1:7000", echo_client, &client);
                    // Up to 500 polls of 20 ms each, until the four echoed bytes arrive.
                    for (int i = 0; i < 500 && client.got.size() < 4; i++) net_mgr_poll(own, 20);
                    reply = client.got;
                    net_mgr_free(own);
                    finished = true;
                    return 0;
                },
                nullptr);
            vemi_thread_start(t);
            // The test thread keeps polling its own manager, because the listener answers only
            // while its owner polls.
            poll_until(mgr, [] { return finished.load(); });
            vemi_thread_join(t);
            vemi_thread_free(t);
            EXPECT_EQ(reply, "ping");
            EXPECT_EQ(server.iface, NetIfaceLoopback);
            net_mgr_free(mgr);
        },
        real_clock());
}

// A boot that ends with its services still running leaves the kit as they had it: every
// listener of the stack taken on the device's loopback, a resolver and a pinned name, the
// interfaces changed. The reset before the next boot brings all of it back to power-on, and the
// loopback ports the old boot held lead to this boot's listeners.
TEST(NetKit, ResetBringsBackPowerOnAfterABootThatEndedInUse) {
    run_firmware(
        [] {
            net_kit_reset();
            NetMgr* mgr = net_mgr_alloc();  // never freed: the boot ends under it
            for (int i = 0; i < NET_STACK_MAX_LISTENERS; i++) {
                std::string url = "tcp://127.0.0.1:" + std::to_string(7000 + i);
                ASSERT_NE(net_mgr_listen(mgr, url.c_str(), echo_server, nullptr), nullptr) << i;
            }
            ASSERT_TRUE(net_dns_set_server("127.0.0.1", 5353));
            ASSERT_TRUE(net_dns_set_host("pinned.test", "10.1.2.3"));
            const uint8_t wifi[4] = {10, 9, 9, 9}, lo[4] = {127, 0, 0, 1};
            net_iface_set_address(NetIfaceWifi, wifi);
            ASSERT_TRUE(net_iface_set_port(NetIfaceUsb, 80, lo, 0));
        },
        real_clock());
    run_firmware(
        [] {
            // Second boot: the reset must undo everything the first boot left behind.
            net_kit_reset();
            NetIfaceInfo wifi = net_iface_get(NetIfaceWifi);
            EXPECT_EQ(std::vector<int>(wifi.address, wifi.address + 4),
                      (std::vector<int>{192, 168, 1, 20}));
            NetIfacePort usb;
            ASSERT_TRUE(net_iface_host_port(NetIfaceUsb, 80, &usb));
            // USB port 80 again maps to host port 8080.
            EXPECT_EQ(usb.host_port, 8080);

            NetMgr* mgr = net_mgr_alloc();
            Echo server, client;
            // Every listener slot can be taken again, although the old boot never freed its
            // listeners.
            for (int i = 0; i < NET_STACK_MAX_LISTENERS; i++) {
                std::string url = "tcp://127.0.0.1:" + std::to_string(7000 + i);
                ASSERT_NE(net_mgr_listen(mgr, url.c_str(), echo_server, &server), nullptr) << i;
            }
            net_mgr_connect(mgr, "tcp://127.0.0.1:7000", echo_client, &client);
            poll_until(mgr, [&] { return client.got == "ping"; });
            // The connection to 7000 reaches this boot's server, which records a single accept.
            EXPECT_EQ(server.events, std::vector<std::string>{"accept"});

            std::string answer;
            // The callback stores the error text, or "resolved" on success.
            net_dns_lookup(
                mgr, "pinned.test",
                [](void* arg, const char* error, const uint8_t*) {
                    *static_cast<std::string*>(arg) = error ? error : "resolved";
                },
                &answer);
            poll_until(mgr, [&] { return !answer.empty(); });
            // The lookup reports that no resolver is set, so neither the old resolver nor the
            // pinned name survived the reset.
            EXPECT_EQ(answer, "no DNS resolver set");
            net_mgr_free(mgr);
        },
        real_clock());
}

class NetMgrDeathTest : public testing::Test {
   protected:
    // Threadsafe style re-executes the test binary for each death test, which suits run_firmware
    // starting threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(NetMgrDeathTest, MisuseHaltsTheDevice) {
    EXPECT_EXIT(run_firmware([] {
                    // Static so the captureless thread lambda can reach it; polling it from the
                    // other thread halts the device.
                    static NetMgr* mgr = net_mgr_alloc();
                    VemiThread* t = vemi_thread_alloc_ex(
                        "other", 4096,
                        [](void*) -> int32_t {
                            net_mgr_poll(mgr, 0);
                            return 0;
                        },
                        nullptr);
                    vemi_thread_start(t);
                    vemi_thread_join(t);
                }),
                testing::ExitedWithCode(KERNEL_HALT_EXIT_STATUS),
                "network manager used from a thread that does not own it");
    EXPECT_EXIT(run_firmware([] {
                    NetMgr* mgr = net_mgr_alloc();
                    // One byte over the largest wake-up payload.
                    static char big[NET_MGR_WAKEUP_MAX_DATA + 1];
                    net_mgr_wakeup(mgr, 1, big, sizeof big);
                }),
                testing::ExitedWithCode(KERNEL_HALT_EXIT_STATUS), "wake-up data too large");
    EXPECT_EXIT(run_firmware([] {
                    NetMgr* mgr = net_mgr_alloc();
                    // This helper polls its own manager from inside the poll event, and that
                    // nested poll halts the device.
                    net_mgr_add_helper(
                        mgr,
                        [](NetConn* c, NetEvent ev, void*) {
                            if (ev == NetEventPoll) net_mgr_poll(c->mgr, 0);
                        },
                        nullptr);
                    net_mgr_poll(mgr, 0);
                }),
                testing::ExitedWithCode(KERNEL_HALT_EXIT_STATUS),
                "polled from inside its own poll");
}

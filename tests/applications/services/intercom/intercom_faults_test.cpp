// Faults on the wire between the main processor and the co-processor model: corrupted, lost
// and cut frames in both directions, a co-processor reset in the middle of a frame, a stalled
// CTS, and the races around a re-sync. The link reports, recovers and resynchronises as the
// device's link does, and no corrupted frame ever reaches a channel.

#include <kernel/kernel.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>
#include <vemi_hal/vemi_hal_nvm.h>
#include <vemi_hal/vemi_hal_power.h>

#include <string>
#include <vector>

#include "firmware_run.h"
#include "hal/board_serial.h"
#include "link_fixture.h"

namespace {

constexpr uint32_t kLineBaud = 11250000;
using Lane = sim::UartLine::Lane;

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 13);
    return v;
}

bool log_has(const std::string& text) {
    return firmware_log().find(text) != std::string::npos;
}

// What the next frame on a lane suffers: bytes given by their offset in that frame.
struct FrameFault {
    const char* what;
    std::vector<size_t> flip;  // offsets whose bit 2 is flipped
    size_t cut_from;           // offsets from here to the frame's end are lost (1024: none)
    bool reaches_channel;      // still a valid frame
};

void put_fault(Link& link, Lane lane, const FrameFault& fault) {
    uint64_t base = link.wiring.uart.bytes_started(lane);
    link.wiring.uart.set_fault(lane, [base, fault](uint64_t index, uint8_t& byte) {
        if (index < base || index >= base + 1024) return true;
        size_t offset = size_t(index - base);
        for (size_t f : fault.flip)
            if (f == offset) byte ^= 0x04;
        return offset < fault.cut_from;
    });
}

// Counts the frames the model takes on each channel and keeps their payloads.
struct Taps {
    std::vector<std::vector<uint8_t>> frames;
    void attach(sim::NwpModel& model) {
        model.set_frame_tap([this](uint8_t, const uint8_t* data, size_t size) {
            frames.emplace_back(data, data + size);
            return true;
        });
    }
};

}  // namespace

TEST_F(LinkTest, CorruptedFramesFromTheCoProcessorNeverReachAChannel) {
    const FrameFault faults[] = {
        {"payload bit", {3 + 100}, 1024, false},
        {"size byte", {1}, 1024, false},
        {"channel byte", {0}, 1024, false},
        {"check byte", {1023}, 1024, false},
        {"cut short, the next frame completes it", {}, 900, false},
        {"filler bit (not covered)", {3 + 500}, 1024, true},
    };
    for (const FrameFault& fault : faults) {
        SCOPED_TRACE(fault.what);
        with_link([&](Link& link) {
            Inbox inbox;
            intercom_set_rx_callback(link.intercom, IntercomChannelWifi, Inbox::callback, &inbox);
            std::vector<uint8_t> first = bytes(300, 1), second = bytes(300, 2);
            put_fault(link, Lane::BtoA, fault);
            link.model.send_frame(IntercomChannelWifi, first.data(), first.size());
            link.model.send_frame(IntercomChannelWifi, second.data(), second.size());
            vemi_delay_ms(50);
            if (fault.reaches_channel) {
                EXPECT_EQ(inbox.frames, (std::vector<std::vector<uint8_t>>{first, second}));
                EXPECT_EQ(link.count(IntercomEventTypeError), 0);
            } else {
                EXPECT_TRUE(inbox.frames.empty());
                EXPECT_TRUE(link.has_error("Corrupted frame received"));
                EXPECT_FALSE(intercom_is_in_sync(link.intercom));
                ASSERT_EQ(link.count(IntercomEventTypeSyncStateChanged), 2);
                EXPECT_FALSE(link.events[1].is_in_sync);
                // The error keeps being reported for the supervisor.
                vemi_delay_ms(5000);
                EXPECT_EQ(link.count(IntercomEventTypeError), 2);
            }
        });
        if (!fault.reaches_channel) {
            EXPECT_TRUE(log_has("chan : "));
            EXPECT_TRUE(log_has("\r\ncheck: 0x"));
        }
    }
}

TEST_F(LinkTest, WithErrorHandlingOffACorruptedFrameIsOnlyLogged) {
    with_link([](Link& link) {
        Inbox inbox;
        intercom_set_rx_callback(link.intercom, IntercomChannelWifi, Inbox::callback, &inbox);
        intercom_error_handling_disable(link.intercom);
        std::vector<uint8_t> first = bytes(300, 1), second = bytes(300, 2);
        put_fault(link, Lane::BtoA, {"payload bit", {3 + 7}, 1024, false});
        link.model.send_frame(IntercomChannelWifi, first.data(), first.size());
        link.model.send_frame(IntercomChannelWifi, second.data(), second.size());
        vemi_delay_ms(50);
        EXPECT_EQ(inbox.frames, (std::vector<std::vector<uint8_t>>{second}));
        EXPECT_EQ(link.count(IntercomEventTypeError), 0);
        EXPECT_TRUE(intercom_is_in_sync(link.intercom));
        intercom_error_handling_enable(link.intercom);
    });
    EXPECT_TRUE(log_has("Intercom error in disabled state: 1"));
}

TEST_F(LinkTest, FaultsOnFramesToTheCoProcessorEndInAResync) {
    const FrameFault faults[] = {
        {"payload bit", {3 + 5}, 1024, false},
        {"size byte", {2}, 1024, false},
        {"cut short", {}, 1000, false},
        {"lost whole", {}, 0, false},
    };
    for (const FrameFault& fault : faults) {
        SCOPED_TRACE(fault.what);
        with_link([&](Link& link) {
            Taps taps;
            taps.attach(link.model);
            std::vector<uint8_t> hit = bytes(600, 1), next = bytes(600, 2), last = bytes(600, 3);
            put_fault(link, Lane::AtoB, fault);
            ASSERT_EQ(intercom_tx(link.intercom, IntercomChannelCli, hit.data(), hit.size(), 100),
                      hit.size());
            vemi_delay_ms(10);
            // A cut frame only shows when the next one completes it.
            ASSERT_EQ(intercom_tx(link.intercom, IntercomChannelCli, next.data(), next.size(), 100),
                      next.size());
            vemi_delay_ms(300);
            ASSERT_TRUE(link.wait_up());
            ASSERT_EQ(
                intercom_tx(link.intercom, IntercomChannelCli, last.data(), last.size(), 1000),
                last.size());
            ASSERT_TRUE(
                wait_for([&] { return !taps.frames.empty() && taps.frames.back() == last; }, 100));
            for (const auto& f : taps.frames) EXPECT_NE(f, hit);
            EXPECT_EQ(link.count(IntercomEventTypeError), 0);
            bool corrupting = fault.cut_from != 0;
            EXPECT_EQ(link.model.counters().bad_frames, corrupting ? 1u : 0u);
            // The co-processor asked for a re-sync (after its boot request) and got it.
            EXPECT_EQ(link.model.counters().sync_requests, corrupting ? 2u : 1u);
        });
        if (fault.cut_from != 0) {
            EXPECT_TRUE(log_has("Sync requested by the co-processor"));
        }
    }
}

TEST_F(LinkTest, CoProcessorResetInTheMiddleOfAFrame) {
    with_link([](Link& link) {
        Taps taps;
        taps.attach(link.model);
        Inbox inbox;
        intercom_set_rx_callback(link.intercom, IntercomChannelWifi, Inbox::callback, &inbox);

        // Main processor to co-processor: the frame is on the wire when the reset comes.
        std::vector<uint8_t> cut = bytes(1019, 1);
        uint64_t base = link.wiring.uart.bytes_started(Lane::AtoB);
        ASSERT_EQ(intercom_tx(link.intercom, IntercomChannelCli, cut.data(), cut.size(), 100),
                  cut.size());
        vemi_thread_yield();  // the service starts the transfer
        vemi_delay_us(300);
        uint64_t started = link.wiring.uart.bytes_started(Lane::AtoB) - base;
        EXPECT_GT(started, 100u);
        EXPECT_LT(started, 1024u);
        vemi_hal_power_reset_nwp(false);
        ASSERT_TRUE(link.wait_up());
        std::vector<uint8_t> after = bytes(100, 2);
        ASSERT_EQ(intercom_tx(link.intercom, IntercomChannelCli, after.data(), after.size(), 1000),
                  after.size());
        ASSERT_TRUE(wait_for([&] { return !taps.frames.empty(); }, 100));
        EXPECT_EQ(taps.frames, (std::vector<std::vector<uint8_t>>{after}));

        // Co-processor to main processor: half a frame, then the reset.
        std::vector<uint8_t> half = bytes(1019, 3);
        link.model.send_frame(IntercomChannelWifi, half.data(), half.size());
        vemi_delay_us(500);
        vemi_hal_power_reset_nwp(false);
        ASSERT_TRUE(link.wait_up());
        std::vector<uint8_t> whole = bytes(50, 4);
        link.model.send_frame(IntercomChannelWifi, whole.data(), whole.size());
        ASSERT_TRUE(wait_for([&] { return !inbox.frames.empty(); }, 100));
        EXPECT_EQ(inbox.frames, (std::vector<std::vector<uint8_t>>{whole}));

        EXPECT_EQ(link.model.counters().boots, 3u);
        EXPECT_EQ(link.count(IntercomEventTypeError), 0);
        intercom_set_rx_callback(link.intercom, IntercomChannelWifi, nullptr, nullptr);
    });
    EXPECT_TRUE(log_has("Frame in transmission dropped by the sync"));
}

TEST_F(LinkTest, StalledFlowControl) {
    // Handled: after a second without progress the other side is declared dead.
    with_link([](Link& link) {
        link.wiring.uart.hold_cts(Lane::AtoB, true);
        std::vector<uint8_t> data = bytes(10, 1);
        uint32_t t0 = vemi_get_tick();
        ASSERT_EQ(intercom_tx(link.intercom, IntercomChannelCli, data.data(), data.size(), 100),
                  data.size());
        ASSERT_TRUE(wait_for([&] { return link.count(IntercomEventTypeError) > 0; }, 2000));
        EXPECT_TRUE(link.has_error("Other side has died"));
        EXPECT_GE(link.events.back().tick - t0, 1000u);
        EXPECT_FALSE(intercom_is_in_sync(link.intercom));
    });
    // Error handling off: logged, and the frame goes once the co-processor takes it.
    with_link([](Link& link) {
        Taps taps;
        taps.attach(link.model);
        intercom_error_handling_disable(link.intercom);
        link.wiring.uart.hold_cts(Lane::AtoB, true);
        std::vector<uint8_t> first = bytes(10, 1), second = bytes(20, 2);
        ASSERT_EQ(intercom_tx(link.intercom, IntercomChannelCli, first.data(), first.size(), 100),
                  first.size());
        vemi_delay_ms(1500);
        EXPECT_TRUE(taps.frames.empty());
        // The slot is still taken by the stalled frame.
        EXPECT_EQ(intercom_tx(link.intercom, IntercomChannelCli, second.data(), second.size(), 10),
                  0u);
        link.wiring.uart.hold_cts(Lane::AtoB, false);
        ASSERT_EQ(intercom_tx(link.intercom, IntercomChannelCli, second.data(), second.size(), 100),
                  second.size());
        ASSERT_TRUE(wait_for([&] { return taps.frames.size() == 2; }, 100));
        EXPECT_EQ(taps.frames, (std::vector<std::vector<uint8_t>>{first, second}));
        EXPECT_EQ(link.count(IntercomEventTypeError), 0);
        intercom_error_handling_enable(link.intercom);
    });
    EXPECT_TRUE(log_has("Intercom error in disabled state: 2"));
}

TEST_F(LinkTest, AResyncRequestedJustAsAFrameEndsFindsTheSlotFree) {
    with_link([](Link& link) {
        Taps taps;
        // The co-processor asks for a re-sync at the very moment the frame's last byte lands:
        // the transmit-complete and request interrupts reach the service together.
        link.model.set_frame_tap([&](uint8_t, const uint8_t* data, size_t size) {
            taps.frames.emplace_back(data, data + size);
            if (taps.frames.size() == 1) link.model.request_resync();
            return true;
        });
        std::vector<uint8_t> first = bytes(500, 1), second = bytes(500, 2);
        ASSERT_EQ(intercom_tx(link.intercom, IntercomChannelCli, first.data(), first.size(), 100),
                  first.size());
        vemi_delay_ms(5);
        ASSERT_TRUE(link.wait_up());
        ASSERT_EQ(
            intercom_tx(link.intercom, IntercomChannelCli, second.data(), second.size(), 1000),
            second.size());
        ASSERT_TRUE(wait_for([&] { return taps.frames.size() == 2; }, 100));
        EXPECT_EQ(taps.frames[1], second);
        EXPECT_EQ(link.model.counters().sync_requests, 2u);
        EXPECT_EQ(link.count(IntercomEventTypeError), 0);
    });
    EXPECT_TRUE(log_has("Sync requested by the co-processor"));
    EXPECT_FALSE(log_has("Frame in transmission dropped by the sync"));
}

TEST_F(LinkTest, AFailedResyncWithErrorHandlingOffLeavesTheLinkReadyForTheNext) {
    with_link([](Link& link) {
        Taps taps;
        taps.attach(link.model);
        intercom_error_handling_disable(link.intercom);
        link.model.set_deaf(true);
        link.model.request_resync();
        ASSERT_TRUE(wait_for([&] { return !intercom_is_in_sync(link.intercom); }, 3000));
        EXPECT_EQ(link.count(IntercomEventTypeError), 0);

        // The co-processor is back and asks again: the request is heard and the slot is free.
        link.model.set_deaf(false);
        link.model.request_resync();
        ASSERT_TRUE(link.wait_up());
        std::vector<uint8_t> data = bytes(40, 1);
        EXPECT_EQ(intercom_tx(link.intercom, IntercomChannelCli, data.data(), data.size(), 500),
                  data.size());
        ASSERT_TRUE(wait_for([&] { return !taps.frames.empty(); }, 100));
        EXPECT_EQ(taps.frames[0], data);
        intercom_error_handling_enable(link.intercom);
    });
    EXPECT_TRUE(log_has("Intercom error in disabled state: 0"));
}

TEST_F(LinkTest, ALateReceiveInterruptDoesNotRestartReceptionDuringTheHandshake) {
    struct Case {
        const char* what;
        size_t cut_from;  // the line loses the first frame's bytes from here on (1024: none)
        bool delivered;
    };
    const Case cases[] = {
        // The frame had arrived whole before the sync: it is delivered, once.
        {"a whole frame", 1024, true},
        // The transfer ends inside the next frame, which the re-sync then cuts short: the sync
        // realigns the frames, so the partial frame is dropped instead of ending the link.
        {"a partial frame", 900, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        with_link([&](Link& link) {
            Inbox inbox;
            intercom_set_rx_callback(link.intercom, IntercomChannelWifi, Inbox::callback, &inbox);
            // The receive transfer's interrupt is held back 300 us; the co-processor asks for a
            // re-sync 50 us after the transfer's end, so the sync starts before the interrupt
            // lands.
            board_serial_set_irq_latency_us(VemiHalSerialIdUsart1, 300);
            put_fault(link, Lane::BtoA, {c.what, {}, c.cut_from, false});
            std::vector<uint8_t> data = bytes(1019, 1), next = bytes(1019, 2);
            size_t transfer_bytes = 1024 + (1024 - c.cut_from);
            uint64_t transfer_us = (transfer_bytes * 10 * 1000000ull + kLineBaud - 1) / kLineBaud;
            link.model.send_frame(IntercomChannelWifi, data.data(), data.size());
            link.model.send_frame(IntercomChannelWifi, next.data(), next.size());
            link.model.after_us(transfer_us + 50, [&] { link.model.request_resync(); });
            vemi_delay_ms(50);
            ASSERT_TRUE(link.wait_up());
            EXPECT_EQ(link.count(IntercomEventTypeError), 0);
            EXPECT_EQ(link.model.counters().sync_requests, 2u);
            EXPECT_EQ(inbox.frames, c.delivered ? std::vector<std::vector<uint8_t>>{data}
                                                : std::vector<std::vector<uint8_t>>{});
            board_serial_set_irq_latency_us(VemiHalSerialIdUsart1, 0);
            intercom_set_rx_callback(link.intercom, IntercomChannelWifi, nullptr, nullptr);
        });
        EXPECT_EQ(log_has("Partial frame dropped by the sync"), !c.delivered);
    }
}

namespace {

struct SlowReader {
    bool entered = false;
    bool left = false;
    static void callback(const uint8_t*, size_t, void* context) {
        auto* self = static_cast<SlowReader*>(context);
        self->entered = true;
        vemi_delay_ms(50);
        self->left = true;
    }
};

}  // namespace

TEST_F(LinkTest, RemovingACallbackWaitsForACallInProgress) {
    with_link([](Link& link) {
        SlowReader reader;
        intercom_set_rx_callback(link.intercom, IntercomChannelCli, SlowReader::callback, &reader);
        uint8_t byte = 1;
        link.model.send_frame(IntercomChannelCli, &byte, 1);
        ASSERT_TRUE(wait_for([&] { return reader.entered; }, 200));
        EXPECT_FALSE(reader.left);
        intercom_set_rx_callback(link.intercom, IntercomChannelCli, nullptr, nullptr);
        EXPECT_TRUE(reader.left);
    });
}

TEST_F(LinkTest, StaleLeaderBytesDoNotPassForAnAnswer) {
    LinkOptions options;
    options.wait_up = false;
    // The co-processor does not answer, but 0x55 and 0xAA from its boot wait in the main
    // processor's receive FIFO before the first handshake.
    options.before_start = [](sim::NwpWiring& wiring, sim::NwpModel& model) {
        model.set_deaf(true);
        wiring.uart.a().set_baud(kLineBaud);
        wiring.uart.b().set_powered(true);
        const uint8_t stale[2] = {0x55, 0xAA};
        ASSERT_EQ(wiring.uart.b().tx_write(stale, 2), 2u);
        vemi_delay_us(10);
        ASSERT_EQ(wiring.uart.a().rx_available(), 2u);
    };
    with_link(
        [](Link& link) {
            vemi_delay_ms(1200);
            EXPECT_FALSE(intercom_is_in_sync(link.intercom));
            link.model.set_deaf(false);
            EXPECT_TRUE(link.wait_up());
        },
        options);
    EXPECT_TRUE(log_has("Initial sync failed, retrying in 500 ms"));
}

TEST_F(LinkTest, WithTheDebugFlagTheCoProcessorIsResetAtStart) {
    vemi_hal_nvm_set_flag(VemiHalNvmFlagDebug);
    with_link([](Link& link) {
        EXPECT_EQ(link.model.counters().boots, 2u);
        EXPECT_TRUE(intercom_is_in_sync(link.intercom));
    });
    EXPECT_TRUE(log_has("917 was reset"));
    vemi_hal_nvm_clear_flag(VemiHalNvmFlagDebug);
}

TEST_F(LinkTest, CoProcessorUpdateWithErrorHandlingOff) {
    with_link([](Link& link) {
        Taps taps;
        taps.attach(link.model);
        // As the co-processor's firmware transfer does it: errors off, the co-processor held in
        // its boot loader, which leaves this line silent with its RTS at stop.
        intercom_error_handling_disable(link.intercom);
        vemi_hal_power_reset_nwp(true);
        ASSERT_TRUE(
            wait_for([&] { return link.model.mode() == sim::NwpModel::Mode::BootLoader; }, 100));
        std::vector<uint8_t> lost = bytes(30, 1);
        ASSERT_EQ(
            intercom_tx(link.intercom, IntercomChannelStatusLights, lost.data(), lost.size(), 100),
            lost.size());
        vemi_delay_ms(2000);
        EXPECT_EQ(link.model.counters().sync_requests, 1u);  // the boot loader asks for nothing

        // Back in normal mode the co-processor asks for a re-sync; the stalled frame is dropped.
        vemi_hal_power_reset_nwp(false);
        ASSERT_TRUE(
            wait_for([&] { return link.model.mode() == sim::NwpModel::Mode::Linked; }, 500));
        ASSERT_TRUE(link.wait_up());
        intercom_error_handling_enable(link.intercom);
        std::vector<uint8_t> after = bytes(30, 2);
        ASSERT_EQ(intercom_tx(link.intercom, IntercomChannelStatusLights, after.data(),
                              after.size(), 100),
                  after.size());
        ASSERT_TRUE(wait_for([&] { return !taps.frames.empty(); }, 100));
        EXPECT_EQ(taps.frames, (std::vector<std::vector<uint8_t>>{after}));
        EXPECT_EQ(link.count(IntercomEventTypeError), 0);
        EXPECT_TRUE(intercom_is_in_sync(link.intercom));
    });
    EXPECT_TRUE(log_has("Intercom error in disabled state: 2"));
    EXPECT_TRUE(log_has("Frame in transmission dropped by the sync"));
}

class LinkDeathTest : public LinkTest {
   protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        LinkTest::SetUp();
    }
};

TEST_F(LinkDeathTest, MisuseIsAFatalCheck) {
    uint8_t byte = 0;
    EXPECT_EXIT(with_link([](Link& link) {
                    intercom_set_rx_callback(link.intercom, IntercomChannelMax, Inbox::callback,
                                             nullptr);
                }),
                testing::ExitedWithCode(70), "vemi_check failed");
    EXPECT_EXIT(with_link([&](Link& link) {
                    intercom_tx(link.intercom, IntercomChannelCli, &byte, 0, 10);
                }),
                testing::ExitedWithCode(70), "vemi_check failed");
    EXPECT_EXIT(with_link([](Link& link) {
                    intercom_tx(link.intercom, IntercomChannelCli, nullptr, 1, 10);
                }),
                testing::ExitedWithCode(70), "vemi_check failed");
}

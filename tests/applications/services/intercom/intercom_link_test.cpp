// The intercom link against the co-processor model over the simulated wiring: the sync at
// start-up, frames in both directions, chunking, and which received frames reach a channel.

#include <kernel/kernel.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include <string>
#include <vector>

#include "firmware_run.h"
#include "link_fixture.h"

namespace {

// Each byte is seed plus 31 per step, wrapping at 256; for seed 7 that gives 7, 38, 69.
// Neighbouring bytes differ, so a shifted or reordered chunk shows up in a comparison.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 31);
    return v;
}

// One frame as the co-processor model took it: the channel byte and a copy of the payload.
struct Tapped {
    uint8_t channel;
    std::vector<uint8_t> data;
};

}  // namespace

TEST_F(LinkTest, SyncsAtStartUpWithLeadersEchoed) {
    with_link([](Link& link) {
        EXPECT_TRUE(intercom_is_in_sync(link.intercom));
        EXPECT_EQ(link.model.mode(), sim::NwpModel::Mode::Linked);
        // The co-processor booted, asked for a sync and echoed both leaders.
        EXPECT_EQ(link.model.counters().boots, 1u);
        EXPECT_EQ(link.model.counters().sync_requests, 1u);
        EXPECT_GE(link.model.counters().leaders_echoed, 2u);
        ASSERT_EQ(link.count(IntercomEventTypeSyncStateChanged), 1);
        EXPECT_TRUE(link.events[0].is_in_sync);
        // The tick is checked so that a sync reported before the model had booted fails the test.
        EXPECT_GE(link.events[0].tick, 30u);  // not before the co-processor had booted
        EXPECT_EQ(link.count(IntercomEventTypeError), 0);
    });
    // There was no retry, so the very first handshake succeeded.
    EXPECT_EQ(firmware_log().find("Initial sync failed"), std::string::npos);
}

TEST_F(LinkTest, SendersWaitForTheFirstSync) {
    LinkOptions options;
    options.wait_up = false;
    // A deaf model makes every handshake fail, and wait_up = false lets with_link go on without
    // waiting for a sync that cannot come.
    options.before_start = [](sim::NwpWiring&, sim::NwpModel& model) { model.set_deaf(true); };
    with_link(
        [](Link& link) {
            std::vector<Tapped> tapped;
            link.model.set_frame_tap([&](uint8_t channel, const uint8_t* data, size_t size) {
                tapped.push_back({channel, std::vector<uint8_t>(data, data + size)});
                return true;
            });
            std::vector<uint8_t> data = bytes(10, 1);
            uint32_t t0 = vemi_get_tick();
            // With no sync the sender gets 0, and only after its whole 1200 ms time-out, as the
            // tick check below shows.
            EXPECT_EQ(
                intercom_tx(link.intercom, IntercomChannelCli, data.data(), data.size(), 1200), 0u);
            EXPECT_GE(vemi_get_tick() - t0, 1200u);
            EXPECT_FALSE(intercom_is_in_sync(link.intercom));

            // A sender without a time-out waits until the co-processor answers.
            link.model.set_deaf(false);
            EXPECT_EQ(intercom_tx(link.intercom, IntercomChannelCli, data.data(), data.size(),
                                  VemiWaitForever),
                      data.size());
            ASSERT_TRUE(wait_for([&] { return !tapped.empty(); }, 100));
            EXPECT_EQ(tapped[0].data, data);
            // There is only the one rise to in sync; the failed attempts before it raised no sync
            // event.
            EXPECT_EQ(link.count(IntercomEventTypeSyncStateChanged), 1);
        },
        options);
    EXPECT_NE(firmware_log().find("Initial sync failed, retrying in 500 ms"), std::string::npos);
}

TEST_F(LinkTest, LongDataIsCutIntoFramesInOrder) {
    with_link([](Link& link) {
        std::vector<Tapped> tapped;
        link.model.set_frame_tap([&](uint8_t channel, const uint8_t* data, size_t size) {
            tapped.push_back({channel, std::vector<uint8_t>(data, data + size)});
            return true;
        });
        // 2500 bytes need three frames of at most 1019: 1019 + 1019 + 462.
        std::vector<uint8_t> data = bytes(2500, 7);
        EXPECT_EQ(intercom_tx(link.intercom, IntercomChannelWifiData, data.data(), data.size(),
                              VemiWaitForever),
                  data.size());
        ASSERT_TRUE(wait_for([&] { return tapped.size() == 3; }, 100));
        std::vector<size_t> sizes;
        std::vector<uint8_t> joined;
        for (const Tapped& t : tapped) {
            EXPECT_EQ(t.channel, IntercomChannelWifiData);
            sizes.push_back(t.data.size());
            joined.insert(joined.end(), t.data.begin(), t.data.end());
        }
        EXPECT_EQ(sizes, (std::vector<size_t>{1019, 1019, 462}));
        EXPECT_EQ(joined, data);
    });
}

TEST_F(LinkTest, FramesFromTheCoProcessorReachTheirChannelOnly) {
    with_link([](Link& link) {
        Inbox wifi, ble;
        intercom_set_rx_callback(link.intercom, IntercomChannelWifi, Inbox::callback, &wifi);
        intercom_set_rx_callback(link.intercom, IntercomChannelBle, Inbox::callback, &ble);
        // a is just under a full frame, b is a single byte, and c is the full 1019.
        std::vector<uint8_t> a = bytes(1016, 3), b = bytes(1, 9), c = bytes(1019, 5);
        link.model.send_frame(IntercomChannelWifi, a.data(), a.size());
        link.model.send_frame(IntercomChannelMatter, b.data(), b.size());  // nobody listens
        link.model.send_frame(IntercomChannelBle, b.data(), b.size());
        // A channel byte beyond the table, with a good check: dropped, not a broken link.
        link.model.send_frame(16, b.data(), b.size());
        link.model.send_frame(255, b.data(), b.size());
        link.model.send_frame(IntercomChannelWifi, c.data(), c.size());
        // A frame with no payload reaches the callback as an empty vector, the {} expected below.
        link.model.send_frame(IntercomChannelWifi, nullptr, 0);
        // The frames travel in order, so once c and the empty frame are in, the earlier BLE frame
        // has been handled too and ble can be checked without its own wait.
        ASSERT_TRUE(wait_for([&] { return wifi.frames.size() == 3; }, 100));
        EXPECT_EQ(wifi.frames, (std::vector<std::vector<uint8_t>>{a, c, {}}));
        EXPECT_EQ(ble.frames, (std::vector<std::vector<uint8_t>>{b}));
        EXPECT_EQ(link.count(IntercomEventTypeError), 0);
        EXPECT_TRUE(intercom_is_in_sync(link.intercom));

        // Removed: later frames on the channel are dropped.
        intercom_set_rx_callback(link.intercom, IntercomChannelWifi, nullptr, nullptr);
        // The Wi-Fi frame goes first, so when the second BLE frame arrives it has already been
        // handled and dropped, and the count stays at 3.
        link.model.send_frame(IntercomChannelWifi, a.data(), a.size());
        link.model.send_frame(IntercomChannelBle, b.data(), b.size());
        ASSERT_TRUE(wait_for([&] { return ble.frames.size() == 2; }, 100));
        EXPECT_EQ(wifi.frames.size(), 3u);
        intercom_set_rx_callback(link.intercom, IntercomChannelBle, nullptr, nullptr);
    });
    EXPECT_NE(firmware_log().find("Frame on channel 16 dropped: no such channel"),
              std::string::npos);
    EXPECT_NE(firmware_log().find("Frame on channel 255 dropped: no such channel"),
              std::string::npos);
}

TEST_F(LinkTest, SendersTakeTurnsOnTheSingleTransmitSlot) {
    with_link([](Link& link) {
        std::vector<Tapped> tapped;
        link.model.set_frame_tap([&](uint8_t channel, const uint8_t* data, size_t size) {
            tapped.push_back({channel, std::vector<uint8_t>(data, data + size)});
            return true;
        });
        // 3000 bytes give 1019, 1019 and 962; 2100 bytes give 1019, 1019 and 62. That makes the
        // six frames waited for below.
        std::vector<uint8_t> a = bytes(3000, 1), b = bytes(2100, 2);
        // The thread's context: it carries the link and data in and the byte count sent back out.
        struct Sender {
            Intercom* intercom;
            const std::vector<uint8_t>* data;
            size_t sent;
        } other{link.intercom, &b, 0};
        VemiThread* thread = vemi_thread_alloc_ex(
            "sender", 2048,
            [](void* context) -> int32_t {
                auto* s = static_cast<Sender*>(context);
                s->sent = intercom_tx(s->intercom, IntercomChannelBle, s->data->data(),
                                      s->data->size(), VemiWaitForever);
                return 0;
            },
            &other);
        vemi_thread_start(thread);
        EXPECT_EQ(
            intercom_tx(link.intercom, IntercomChannelCli, a.data(), a.size(), VemiWaitForever),
            a.size());
        // The join comes before other.sent is read, so the count is the thread's final result.
        vemi_thread_join(thread);
        vemi_thread_free(thread);
        EXPECT_EQ(other.sent, b.size());
        ASSERT_TRUE(wait_for([&] { return tapped.size() == 6; }, 100));
        // Frames of the two senders may alternate, but each arrives whole and each channel's
        // frames in order.
        std::vector<uint8_t> got_a, got_b;
        for (const Tapped& t : tapped) {
            // Only the CLI and BLE channels are in use, so anything not on CLI belongs to the
            // thread's data.
            std::vector<uint8_t>& got = t.channel == IntercomChannelCli ? got_a : got_b;
            got.insert(got.end(), t.data.begin(), t.data.end());
        }
        EXPECT_EQ(got_a, a);
        EXPECT_EQ(got_b, b);
    });
}

TEST_F(LinkTest, RoundTripOnTheRealClock) {
    LinkOptions options;
    // The board runs on the real clock rather than the simulated one, which is why the waits here
    // are longer.
    options.clock = BoardClockReal;
    with_link(
        [](Link& link) {
            Inbox inbox;
            intercom_set_rx_callback(link.intercom, IntercomChannelCli, Inbox::callback, &inbox);
            // The co-processor sends back what it gets on the command-line channel.
            link.model.set_frame_tap([&](uint8_t channel, const uint8_t* data, size_t size) {
                // The echo is queued from inside the tap, so each frame the model takes comes
                // straight back on the same channel.
                link.model.send_frame(channel, data, size);
                return true;
            });
            std::vector<uint8_t> data = bytes(2500, 4);
            EXPECT_EQ(
                intercom_tx(link.intercom, IntercomChannelCli, data.data(), data.size(), 1000),
                data.size());
            // The 2500 bytes go out as three frames and come back as three, one echo each.
            ASSERT_TRUE(wait_for([&] { return inbox.frames.size() == 3; }, 1000));
            std::vector<uint8_t> joined;
            for (const auto& f : inbox.frames) joined.insert(joined.end(), f.begin(), f.end());
            EXPECT_EQ(joined, data);
            // The callback is removed before inbox goes out of scope, so no late frame is written
            // into freed memory.
            intercom_set_rx_callback(link.intercom, IntercomChannelCli, nullptr, nullptr);
        },
        options);
}

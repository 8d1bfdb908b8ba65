// Throughput of the intercom link against the co-processor model at the configured line rate
// (11.25 Mbaud, 1024-byte frames): frames and payload bytes per second of board time in each
// direction, and their share of what the line allows (line rate / 10 bits / 1024 bytes frames
// per second). Board time runs on the virtual clock, so the figures are the device's; the
// benchmark's own time is what the host spends simulating them.

#include <benchmark/benchmark.h>
#include <intercom/intercom.h>
#include <kernel/kernel.h>
#include <unistd.h>
#include <vemi/core/record.h>
#include <vemi/core/vemi_kernel.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "firmware_run.h"
#include "hal/board_config.h"
#include "link_boot.h"

namespace {

constexpr double kLineBaud = 11250000;
constexpr double kFrameBytes = 1024;
constexpr double kPayloadBytes = 1019;
constexpr double kLineFramesPerSecond = kLineBaud / 10 / kFrameBytes;

struct Figures {
    double board_seconds = 0;
    double host_seconds = 0;
    bool ok = false;
};

// Boots the link, then runs fn and measures it in board and host time.
Figures measure(const std::function<bool(Intercom*, sim::NwpModel&)>& fn) {
    auto dir = std::filesystem::temp_directory_path() /
               ("plim-bench-intercom-" + std::to_string(getpid()));
    board_config_set_data_dir(dir.string());
    Figures f;
    run_firmware(
        [&] {
            std::unique_ptr<sim::NwpModel> model = link_board_reset();
            Intercom* intercom = link_service_start();
            if (!link_wait_up(intercom)) return;
            uint64_t t0 = kernel_time_us();
            auto h0 = std::chrono::steady_clock::now();
            f.ok = fn(intercom, *model);
            f.host_seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - h0).count();
            f.board_seconds = double(kernel_time_us() - t0) / 1e6;
            vemi_record_close(RECORD_INTERCOM);
        },
        {.thread_name = "bench", .capture_log = false});
    std::filesystem::remove_all(dir);
    return f;
}

void report(benchmark::State& state, const Figures& f, int64_t frames) {
    if (!f.ok) state.SkipWithError("the link did not carry every frame");
    double fps = double(frames) / f.board_seconds;
    state.counters["frames_per_s"] = fps;
    state.counters["payload_B_per_s"] = fps * kPayloadBytes;
    state.counters["share_of_line"] = fps / kLineFramesPerSecond;
    state.counters["host_us_per_frame"] = f.host_seconds * 1e6 / double(frames);
    state.SetIterationTime(f.host_seconds);
}

// Full frames from the firmware to the co-processor, from one sender that never waits.
void BM_FramesToCoProcessor(benchmark::State& state) {
    int64_t frames = state.range(0);
    for (auto _ : state) {
        std::vector<uint8_t> data(size_t(frames) * size_t(kPayloadBytes), 0xA5);
        Figures f = measure([&](Intercom* intercom, sim::NwpModel& model) {
            uint64_t before = model.counters().frames_in;
            if (intercom_tx(intercom, IntercomChannelDebug, data.data(), data.size(),
                            VemiWaitForever) != data.size())
                return false;
            return wait_for([&] { return model.counters().frames_in - before == uint64_t(frames); },
                            10000);
        });
        report(state, f, frames);
    }
}
BENCHMARK(BM_FramesToCoProcessor)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond);

void count(const uint8_t*, size_t, void* context) {
    ++*static_cast<int64_t*>(context);
}

// Full frames from the co-processor to the firmware's receive callback, the co-processor's
// queue kept topped up.
void BM_FramesFromCoProcessor(benchmark::State& state) {
    int64_t frames = state.range(0);
    for (auto _ : state) {
        std::vector<uint8_t> payload(size_t(kPayloadBytes), 0x5A);
        Figures f = measure([&](Intercom* intercom, sim::NwpModel& model) {
            int64_t received = 0;
            intercom_set_rx_callback(intercom, IntercomChannelDebug, count, &received);
            int64_t queued = 0;
            // The co-processor queues up to 64 frames; keep it fed from its own frame events.
            model.set_frame_tap(nullptr);
            std::function<void()> feed = [&] {
                while (queued < frames && queued - received < 32) {
                    model.send_frame(IntercomChannelDebug, payload.data(), payload.size());
                    queued++;
                }
                if (queued < frames) model.after_us(500, feed);
            };
            feed();
            bool ok = wait_for([&] { return received == frames; }, 10000);
            intercom_set_rx_callback(intercom, IntercomChannelDebug, nullptr, nullptr);
            return ok;
        });
        report(state, f, frames);
    }
}
BENCHMARK(BM_FramesFromCoProcessor)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();

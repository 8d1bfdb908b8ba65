// The device's USB side while its Wi-Fi side is attacked: wrk's requests per second of
// GET /api/version on the USB side with 64 slow clients (unfinished heads fed a byte at a time,
// reconnecting when dropped) and one client pipelining requests it never reads on the Wi-Fi
// side, against the same device in the same run without them; and the device heap's
// high-water mark (its "free" command) after each.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_process.h"

namespace {

constexpr int kSeconds = 5;
constexpr int kConnections = 16;
constexpr int kSlowClients = 64;

// The attackers, on a thread of their own until the object goes.
class Attackers {
   public:
    explicit Attackers(uint16_t wifi) : thread_([this, wifi] { run(wifi); }) {}
    ~Attackers() {
        stop_ = true;
        thread_.join();
    }

   private:
    void run(uint16_t wifi) {
        auto open_slow = [wifi] {
            auto s = std::make_unique<RawSocket>(wifi);
            s->send_some("POST /api/version HTTP/1.1\r\nHost: d\r\n");
            return s;
        };
        std::vector<std::unique_ptr<RawSocket>> slow;
        for (int i = 0; i < kSlowClients; i++) slow.push_back(open_slow());
        RawSocket pipeliner(wifi);
        std::string batch;
        for (int i = 0; i < 256; i++) batch += "GET /x HTTP/1.1\r\nHost: d\r\n\r\n";
        auto next_trickle = std::chrono::steady_clock::now();
        while (!stop_) {
            pipeliner.send_some(batch);  // never read: it fills until the device pushes back
            if (std::chrono::steady_clock::now() >= next_trickle) {
                for (auto& s : slow) {
                    if (s->ended()) {
                        s = open_slow();
                    } else {
                        s->send_some("X");
                    }
                }
                next_trickle += std::chrono::seconds(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void report(benchmark::State& state, WifiDevice& device, double rps) {
    size_t least = device.minimum_free_heap();  // its answer carries the whole heap's size too
    size_t total = device.total_heap();
    state.counters["req_per_s"] = rps;
    state.counters["heap_high_water_KiB"] = double(total - least) / 1024;
    state.counters["heap_KiB"] = double(total) / 1024;
}

void BM_UsbSide(benchmark::State& state) {
    bool attacked = state.range(0) != 0;
    WifiDevice device(PLIM_BAR_PATH, attacked ? "bench-attacked" : "bench-quiet");
    if (!device.up()) {
        state.SkipWithError("plim-bar did not join its Wi-Fi network");
        return;
    }
    double rps = 0;
    {
        std::unique_ptr<Attackers> attackers;
        if (attacked) {
            attackers = std::make_unique<Attackers>(device.wifi());
            std::this_thread::sleep_for(std::chrono::seconds(1));  // every slot taken first
        }
        for (auto _ : state)
            rps = wrk_requests_per_second(
                "http://127.0.0.1:" + std::to_string(device.usb()) + "/api/version", kConnections,
                kSeconds);
    }
    if (rps == 0) state.SkipWithError("wrk measured nothing");
    report(state, device, rps);
}

}  // namespace

// 0: quiet, 1: attacked; the ratio of the two is the figure.
BENCHMARK(BM_UsbSide)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();

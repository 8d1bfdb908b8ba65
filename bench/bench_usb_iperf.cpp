// The USB link's iperf server as the iperf 2 client measures it (a running plim-bar, on the
// link's iperf port), and in the same run the same client against a host `iperf -s`.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"

namespace {

constexpr int kSeconds = 3;

// A folder of the run's own, gone with the object.
struct Scratch {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("bench-usb-iperf-" + std::to_string(getpid()));
    Scratch() { std::filesystem::create_directories(path); }
    ~Scratch() { std::filesystem::remove_all(path); }
    std::string operator/(const char* name) const { return (path / name).string(); }
};

std::string at(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// The client's bits per second (its CSV report), 0 when it failed.
double iperf_bits_per_second(uint16_t port) {
    std::string csv = run_command("iperf -c 127.0.0.1 -p " + std::to_string(port) + " -t " +
                                  std::to_string(kSeconds) + " -y C 2>/dev/null");
    std::vector<std::string> fields;
    std::stringstream line(csv);
    for (std::string f; std::getline(line, f, ',');) fields.push_back(f);
    return fields.size() == 9 ? std::stod(fields[8]) : 0;
}

void BM_DeviceIperf(benchmark::State& state) {
    Scratch dir;
    uint16_t iperf = free_loopback_port();
    double bps = 0;
    {
        ServerProcess device({PLIM_BAR_PATH, "--data", dir / "device", "--usb-listen",
                              at(free_loopback_port()), "--usb-mdns", at(free_loopback_port()),
                              "--usb-dhcp", at(free_loopback_port()), "--usb-iperf", at(iperf)},
                             iperf, dir / "console.log");
        if (!device.up()) {
            state.SkipWithError("plim-bar did not start");
        } else {
            for (auto _ : state) bps = iperf_bits_per_second(iperf);
        }
    }
    state.counters["Mbit_per_s"] = bps / 1e6;
}

void BM_HostIperf(benchmark::State& state) {
    Scratch dir;
    uint16_t port = free_loopback_port();
    double bps = 0;
    {
        ServerProcess server({"iperf", "-s", "-B", "127.0.0.1", "-p", std::to_string(port)}, port,
                             dir / "console.log");
        if (!server.up()) {
            state.SkipWithError("iperf -s did not start");
        } else {
            for (auto _ : state) bps = iperf_bits_per_second(port);
        }
    }
    state.counters["Mbit_per_s"] = bps / 1e6;
}

}  // namespace

BENCHMARK(BM_DeviceIperf)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HostIperf)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();

// The device's HTTP API as a client sees it: requests per second of GET /api/version measured
// by wrk with 1 and 64 connections against a running plim-bar (on the USB network's port, so
// through the access and version gate), and in the same run against nginx serving a file of
// the same size.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host_process.h"

namespace {

constexpr char kVersionBody[] = "{\"api_semver\":\"2.0.0\"}\n";  // what the device answers
constexpr int kSeconds = 3;

std::string scratch(const char* name) {
    auto dir = std::filesystem::temp_directory_path() /
               (std::string(name) + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

void BM_DeviceApiVersion(benchmark::State& state) {
    std::string dir = scratch("bench-web-device");
    uint16_t port = free_loopback_port();
    std::string listen = "127.0.0.1:" + std::to_string(port);
    double rps = 0;
    {
        ServerProcess device({PLIM_BAR_PATH, "--data", dir + "/device", "--usb-listen", listen},
                             port, dir + "/console.log");
        if (!device.up()) {
            state.SkipWithError("plim-bar did not start");
        } else {
            for (auto _ : state)
                rps = wrk_requests_per_second("http://" + listen + "/api/version",
                                              int(state.range(0)), kSeconds);
        }
    }
    std::filesystem::remove_all(dir);
    state.counters["req_per_s"] = rps;
}

void BM_NginxSameSizeFile(benchmark::State& state) {
    std::string dir = scratch("bench-web-nginx");
    std::filesystem::create_directories(dir + "/www/api");
    std::ofstream(dir + "/www/api/version") << kVersionBody;
    uint16_t port = free_loopback_port();
    std::ofstream(dir + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << dir << "/nginx.pid;\n"
        << "error_log " << dir << "/error.log;\n"
        << "events { worker_connections 1024; }\n"
        << "http { access_log off; server { listen 127.0.0.1:" << port << "; root " << dir
        << "/www; location / { default_type application/json; } } }\n";
    double rps = 0;
    {
        ServerProcess nginx({"nginx", "-c", dir + "/nginx.conf", "-p", dir}, port,
                            dir + "/console.log");
        if (!nginx.up()) {
            state.SkipWithError("nginx did not start");
        } else {
            for (auto _ : state)
                rps = wrk_requests_per_second(
                    "http://127.0.0.1:" + std::to_string(port) + "/api/version",
                    int(state.range(0)), kSeconds);
        }
    }
    std::filesystem::remove_all(dir);
    state.counters["req_per_s"] = rps;
}

}  // namespace

BENCHMARK(BM_DeviceApiVersion)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NginxSameSizeFile)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();

// The device's HTTP server as a client sees it, against nginx (one worker) in the same run: wrk
// with 1 to 256 connections on GET /api/version (on the USB network's port, so through the
// access and version gate; nginx serves a file of the same body), and a 1 MiB static file with
// 1 and 16 connections. Each benchmark runs both servers and reports both rates, their ratio
// and what wrk counted as failed (socket errors: connects, reads, writes, time-outs; answers
// other than 2xx).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "host_process.h"

namespace {

constexpr char kVersionBody[] = "{\"api_semver\":\"2.0.0\"}\n";  // what the device answers
constexpr int kSeconds = 3;
constexpr size_t kStaticSize = 1 << 20;

std::string scratch(const char* name) {
    auto dir = std::filesystem::temp_directory_path() /
               (std::string(name) + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

void write_static(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string bytes(kStaticSize, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = char('a' + i % 26);
    std::ofstream(path, std::ios::binary) << bytes;
}

struct WrkResult {
    double rps = 0;
    long errors = 0;  // socket errors of every kind
    long non2xx = 0;  // answers other than 2xx or 3xx
};

WrkResult wrk(const std::string& url, int connections) {
    std::string out = run_command("wrk -t1 -c" + std::to_string(connections) + " -d" +
                                  std::to_string(kSeconds) + "s " + url + " 2>&1");
    WrkResult r;
    size_t at = out.find("Requests/sec:");
    if (at != std::string::npos) std::sscanf(out.c_str() + at, "Requests/sec: %lf", &r.rps);
    at = out.find("Socket errors:");
    if (at != std::string::npos) {
        long connect = 0, read = 0, write = 0, timeout = 0;
        std::sscanf(out.c_str() + at,
                    "Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &connect, &read,
                    &write, &timeout);
        r.errors = connect + read + write + timeout;
    }
    at = out.find("Non-2xx or 3xx responses:");
    if (at != std::string::npos)
        std::sscanf(out.c_str() + at, "Non-2xx or 3xx responses: %ld", &r.non2xx);
    return r;
}

// plim-bar on a fresh device-data folder; prepare(data folder) runs once it is up.
WrkResult on_device(const std::string& path, int connections,
                    const std::function<void(const std::string&)>& prepare, bool* up) {
    std::string dir = scratch("bench-web-device");
    uint16_t port = free_loopback_port();
    std::string listen = "127.0.0.1:" + std::to_string(port);
    WrkResult r;
    {
        ServerProcess device({PLIM_BAR_PATH, "--data", dir + "/device", "--usb-listen", listen},
                             port, dir + "/console.log");
        *up = device.up();
        if (*up) {
            if (prepare) prepare(dir + "/device");
            r = wrk("http://" + listen + path, connections);
        }
    }
    std::filesystem::remove_all(dir);
    return r;
}

// nginx with one worker serving www (filled by prepare) on a free port.
WrkResult on_nginx(const std::string& path, int connections,
                   const std::function<void(const std::string&)>& prepare, bool* up) {
    std::string dir = scratch("bench-web-nginx");
    prepare(dir + "/www");
    uint16_t port = free_loopback_port();
    std::ofstream(dir + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << dir << "/nginx.pid;\n"
        << "error_log " << dir << "/error.log;\n"
        << "events { worker_connections 1024; }\n"
        << "http { access_log off; server { listen 127.0.0.1:" << port << " backlog=1024; root "
        << dir << "/www; location / { default_type application/json; } } }\n";
    WrkResult r;
    {
        ServerProcess nginx({"nginx", "-c", dir + "/nginx.conf", "-p", dir}, port,
                            dir + "/console.log");
        *up = nginx.up();
        if (*up) r = wrk("http://127.0.0.1:" + std::to_string(port) + path, connections);
    }
    std::filesystem::remove_all(dir);
    return r;
}

void compare(benchmark::State& state, const std::string& path,
             const std::function<void(const std::string&)>& device_files,
             const std::function<void(const std::string&)>& nginx_files) {
    int connections = int(state.range(0));
    WrkResult device, nginx;
    bool device_up = false, nginx_up = false;
    for (auto _ : state) {
        device = on_device(path, connections, device_files, &device_up);
        nginx = on_nginx(path, connections, nginx_files, &nginx_up);
    }
    if (!device_up) state.SkipWithError("plim-bar did not start");
    if (!nginx_up) state.SkipWithError("nginx did not start");
    state.counters["device_req_per_s"] = device.rps;
    state.counters["nginx_req_per_s"] = nginx.rps;
    state.counters["ratio"] = nginx.rps > 0 ? device.rps / nginx.rps : 0;
    state.counters["device_sock_errors"] = double(device.errors);
    state.counters["device_non2xx"] = double(device.non2xx);
    state.counters["nginx_sock_errors"] = double(nginx.errors);
}

void BM_ApiVersion(benchmark::State& state) {
    compare(state, "/api/version", nullptr, [](const std::string& www) {
        std::filesystem::create_directories(www + "/api");
        std::ofstream(www + "/api/version") << kVersionBody;
    });
}

void BM_StaticFile1MiB(benchmark::State& state) {
    compare(
        state, "/big.bin",
        [](const std::string& data) {
            write_static(data + "/sd/ext/apps_assets/web_server/www/big.bin");
        },
        [](const std::string& www) { write_static(www + "/big.bin"); });
}

}  // namespace

BENCHMARK(BM_ApiVersion)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_StaticFile1MiB)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();

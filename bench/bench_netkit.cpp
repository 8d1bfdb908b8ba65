// Costs of the networking kit: requests per second of a small GET over the host loopback,
// measured by wrk with 1 and 64 connections against the kit's HTTP server and, in the same
// run, against nginx serving a file of the same size; and the host CPU that idle managers
// burn (their poll loops must sleep, not spin).

#include <benchmark/benchmark.h>
#include <netkit/net_http.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "firmware_run.h"
#include "host_process.h"

extern char** environ;

namespace {

constexpr char kBody[] = "Hello, world!";  // 13 bytes, also the file nginx serves
constexpr int kSeconds = 3;

FirmwareRun real_clock() {
    FirmwareRun run;
    run.kernel.clock = BoardClockReal;
    run.thread_name = "bench";
    run.capture_log = false;
    return run;
}

// Runs wrk against url and returns its requests per second (0 when it failed).
double wrk(const std::string& url, int connections) {
    std::string cmd = "wrk -t1 -c" + std::to_string(connections) + " -d" +
                      std::to_string(kSeconds) + "s " + url + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char line[512];
    double rps = 0;
    while (fgets(line, sizeof line, p)) sscanf(line, "Requests/sec: %lf", &rps);
    pclose(p);
    return rps;
}

void small_get(NetConn* c, NetEvent ev, void*) {
    if (ev == NetEventHttpMessage)
        net_http_reply(c, 200, "Content-Type: text/plain\r\n", "%s", kBody);
}

void BM_KitSmallGet(benchmark::State& state) {
    int connections = int(state.range(0));
    double rps = 0;
    for (auto _ : state) {
        run_firmware(
            [&] {
                const uint8_t lo[4] = {127, 0, 0, 1};
                net_iface_set_port(NetIfaceUsb, 80, lo, 0);
                NetMgr* mgr = net_mgr_alloc();
                NetConn* l = net_http_listen(mgr, "http://0.0.0.0", small_get, nullptr);
                std::string url =
                    "http://127.0.0.1:" + std::to_string(net_conn_host_port(l, NetIfaceUsb)) + "/";
                std::atomic<bool> done{false};
                std::thread client([&] {
                    rps = wrk(url, connections);
                    done = true;
                });
                while (!done) net_mgr_poll(mgr, 1000);
                client.join();
                net_mgr_free(mgr);
            },
            real_clock());
    }
    state.counters["req_per_s"] = rps;
}

void BM_NginxSmallGet(benchmark::State& state) {
    int connections = int(state.range(0));
    std::string dir =
        std::filesystem::temp_directory_path() / ("bench_nginx_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir + "/www");
    std::ofstream(dir + "/www/index.html") << kBody;
    int port = 30000 + getpid() % 20000;
    std::ofstream(dir + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << dir << "/nginx.pid;\n"
        << "error_log " << dir << "/error.log;\n"
        << "events { worker_connections 1024; }\n"
        << "http { access_log off; server { listen 127.0.0.1:" << port << "; root " << dir
        << "/www; location / { default_type text/plain; } } }\n";
    std::string conf = dir + "/nginx.conf";
    const char* argv[] = {"nginx", "-c", conf.c_str(), "-p", dir.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        state.SkipWithError("nginx did not start");
        return;
    }
    // Measured once its port answers; an nginx that never does fails the benchmark instead of
    // reporting nothing as a figure.
    if (!wait_port("127.0.0.1", uint16_t(port), 10000)) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(dir);
        state.SkipWithError("nginx did not answer on its port within 10 s");
        return;
    }
    double rps = 0;
    for (auto _ : state) rps = wrk("http://127.0.0.1:" + std::to_string(port) + "/", connections);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    state.counters["req_per_s"] = rps;
}

int32_t idle_manager(void* stop) {
    NetMgr* mgr = net_mgr_alloc();
    while (!static_cast<std::atomic<bool>*>(stop)->load()) net_mgr_poll(mgr, 1000);
    net_mgr_free(mgr);
    return 0;
}

// Managers with nothing to do, polling with the web server's 1000 ms time-out: the host CPU
// the whole process uses while they idle, per manager, in percent of one core.
void BM_IdleManagerCpu(benchmark::State& state) {
    int managers = int(state.range(0));
    double percent = 0;
    for (auto _ : state) {
        run_firmware(
            [&] {
                std::atomic<bool> stop{false};
                VemiThread* threads[16];
                for (int i = 0; i < managers; i++) {
                    threads[i] = vemi_thread_alloc_ex("idle", 4096, idle_manager, &stop);
                    vemi_thread_start(threads[i]);
                }
                vemi_delay_ms(200);  // let them settle into their polls
                rusage r0, r1;
                getrusage(RUSAGE_SELF, &r0);
                auto t0 = std::chrono::steady_clock::now();
                vemi_delay_ms(kSeconds * 1000);
                getrusage(RUSAGE_SELF, &r1);
                double wall =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                auto cpu = [](const rusage& r) {
                    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
                };
                percent = 100.0 * (cpu(r1) - cpu(r0)) / wall / managers;
                stop = true;
                for (int i = 0; i < managers; i++) {
                    vemi_thread_join(threads[i]);
                    vemi_thread_free(threads[i]);
                }
            },
            real_clock());
    }
    state.counters["cpu_percent_per_manager"] = percent;
}

}  // namespace

BENCHMARK(BM_KitSmallGet)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NginxSmallGet)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleManagerCpu)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();

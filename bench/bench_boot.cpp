// The booted firmware as a process: time from process start to "Startup complete", time from
// process start to the first HTTP answer on a reused device-data folder with 50 MB of assets
// against none (what was put on the card before is not read again), and the host CPU the idle
// device uses over 10 s on the real clock.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host_process.h"

namespace {

struct Booted {
    pid_t pid;
    int fd;
    double seconds;
};

Booted boot(const std::string& data) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execl(PLIM_BAR_PATH, PLIM_BAR_PATH, "--data", data.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string seen;
    char buf[4096];
    while (seen.find("Startup complete") == std::string::npos) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, size_t(n));
    }
    return {pid, out[0],
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
}

void stop(const Booted& b) {
    kill(b.pid, SIGKILL);
    waitpid(b.pid, nullptr, 0);
    close(b.fd);
}

std::string data_dir() {
    auto d = std::filesystem::temp_directory_path() / ("plim-bench-" + std::to_string(getpid()));
    std::filesystem::remove_all(d);
    return d.string();
}

void BM_ProcessStartToStartupComplete(benchmark::State& state) {
    std::string data = data_dir();
    for (auto _ : state) {
        Booted b = boot(data);
        state.SetIterationTime(b.seconds);
        stop(b);
    }
    std::filesystem::remove_all(data);
}
BENCHMARK(BM_ProcessStartToStartupComplete)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Whether GET /api/version on 127.0.0.1:port gets a 200 now.
bool answers(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string request =
            "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nConnection: close\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[64] = {};
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) > 0 && recv(fd, buf, sizeof buf - 1, 0) > 0)
            ok = std::string(buf).rfind("HTTP/1.1 200", 0) == 0;
    }
    close(fd);
    return ok;
}

// Seconds from the process start to its first HTTP answer (0 when none came in 60 s).
double boot_to_answer(const std::string& data, const std::string& assets, pid_t* pid) {
    uint16_t port = free_loopback_port();
    std::string listen = "127.0.0.1:" + std::to_string(port);
    auto t0 = std::chrono::steady_clock::now();
    *pid = fork();
    if (*pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execl(PLIM_BAR_PATH, PLIM_BAR_PATH, "--data", data.c_str(), "--assets", assets.c_str(),
              "--usb-listen", listen.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    while (elapsed() < 60) {
        if (answers(port)) return elapsed();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return 0;
}

// The device's own assets plus arg MB of others, all on the card already from an earlier boot.
void BM_BootToFirstAnswerWithAssets(benchmark::State& state) {
    std::string data = data_dir();
    std::string assets = data + "-assets";
    std::filesystem::remove_all(assets);
    std::filesystem::copy(PLIM_ASSETS_DIR, assets, std::filesystem::copy_options::recursive);
    std::string chunk(1 << 20, 'x');
    if (state.range(0)) std::filesystem::create_directories(assets + "/bench");
    for (int i = 0; i < state.range(0); i++)
        std::ofstream(assets + "/bench/file" + std::to_string(i), std::ios::binary) << chunk;
    pid_t pid;
    boot_to_answer(data, assets, &pid);  // the first boot puts them on the card
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    for (auto _ : state) {
        double s = boot_to_answer(data, assets, &pid);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (s == 0) state.SkipWithError("no answer");
        state.SetIterationTime(s);
    }
    std::filesystem::remove_all(data);
    std::filesystem::remove_all(assets);
}
BENCHMARK(BM_BootToFirstAnswerWithAssets)
    ->Arg(0)
    ->Arg(50)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double child_cpu_seconds(pid_t pid) {
    std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(stat_path.c_str(), "r");
    if (!f) return 0;
    char text[1024] = {};
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    std::string s(text, n);
    // Fields after the command name: state is field 3; utime and stime are 14 and 15.
    size_t p = s.rfind(')');
    unsigned long utime = 0, stime = 0;
    sscanf(s.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
           &stime);
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void BM_IdleBootedFirmwareCpu(benchmark::State& state) {
    std::string data = data_dir();
    double cpu = 0;
    for (auto _ : state) {
        Booted b = boot(data);
        double before = child_cpu_seconds(b.pid);
        sleep(10);
        cpu = child_cpu_seconds(b.pid) - before;
        stop(b);
    }
    state.counters["cpu_ms_per_10s"] = cpu * 1000;
    state.counters["cpu_percent"] = cpu / 10.0 * 100;
    std::filesystem::remove_all(data);
}
BENCHMARK(BM_IdleBootedFirmwareCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

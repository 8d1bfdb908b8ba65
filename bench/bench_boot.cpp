// The booted firmware as a process: time from process start to "Startup complete", and the host
// CPU the idle device uses over 10 s on the real clock.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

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

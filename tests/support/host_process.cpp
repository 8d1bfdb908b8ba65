/*
 * Host-side process and network helpers for tests and benchmarks. run_command collects a shell
 * command's standard output, and free_port finds a port free for both UDP and TCP. port_answers
 * and wait_port probe whether something listens on a port. spawn forks a program with its output
 * in a log file and ties it to the test's lifetime. HostProcess waits for such a program to exit,
 * while ServerProcess waits until the program's port answers. wrk_requests_per_second runs wrk and
 * reads back the throughput it reports.
 */
#include "host_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

// Only standard output is captured and the exit status is ignored; if popen fails, the result is
// an empty string.
std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

static sockaddr_in address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

static int bound_socket(int type, const char* ip, uint16_t port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = address(ip, port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t free_port(const char* ip) {
    // Binding UDP to port 0 lets the system pick a free port, and the same number is then bound
    // over TCP so the port is free for both protocols. Up to 100 attempts are made, and 0 is
    // returned when none succeed or binding fails outright.
    for (int attempt = 0; attempt < 100; attempt++) {
        int udp = bound_socket(SOCK_DGRAM, ip, 0);
        if (udp < 0) return 0;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
        uint16_t port = ntohs(a.sin_port);
        int tcp = bound_socket(SOCK_STREAM, ip, port);
        close(udp);
        if (tcp >= 0) {
            close(tcp);
            return port;
        }
    }
    return 0;
}

// A blocking connect that succeeds means something is listening. If socket() fails, fd is -1 and
// connect fails, giving false.
bool port_answers(const char* ip, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = address(ip, port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

bool wait_port(const char* ip, uint16_t port, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Probes every 20 ms and returns false only once the deadline has passed without an answer.
    while (!port_answers(ip, port)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

uint16_t free_loopback_port() {
    return free_port("127.0.0.1");
}

bool loopback_port_answers(uint16_t port) {
    return port_answers("127.0.0.1", port);
}

std::vector<std::string> usb_link_side_ports() {
    std::vector<std::string> args;
    for (const char* option : {"--usb-mdns", "--usb-dhcp", "--usb-iperf"})
        args.insert(args.end(), {option, "127.0.0.1:" + std::to_string(free_loopback_port())});
    return args;
}

std::string usb_link_side_ports_text() {
    std::string text;
    for (const std::string& arg : usb_link_side_ports()) text += " " + arg;
    return text;
}

// Starts argv with standard input from /dev/null and its output in log_path; -1 when it cannot.
static pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t parent = getpid();
    // The fork happens only when both files opened; otherwise -1 comes back and the constructors'
    // pid checks skip all waiting.
    pid_t pid = (in < 0 || out < 0) ? -1 : fork();
    if (pid == 0) {
        // The program ends with the test even when the test dies without running its
        // destructors (a crash, an abort): the kernel kills it when this thread ends.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
        // Standard output and standard error both go to the same log file.
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
        execvp(args[0], args.data());
        // Exit code 127 marks a program that could not be executed.
        _exit(127);
    }
    // The parent closes its copies of the descriptors; the child already holds them as 0, 1 and 2.
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return pid;
}

HostProcess::HostProcess(const std::vector<std::string>& argv, const std::string& log_path)
    : pid_(spawn(argv, log_path)) {}

// Returns the exit status, or -1 on death by signal, timeout, or no process. pid_ becomes -1 once
// the child is reaped, so the destructor does not signal a pid that may have been reused.
int HostProcess::wait_exit(int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pid_ > 0) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Asks the child to stop with SIGTERM and allows 3 s before killing and reaping it.
HostProcess::~HostProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (wait_exit(3000) == -1 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv, uint16_t port,
                             const std::string& log_path)
    : pid_(spawn(argv, log_path)) {
    // The process gives no other sign of being ready than its port.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls the port every 50 ms for up to 60 s. up_ stays false if the process ends first or the
    // deadline passes.
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        if ((up_ = loopback_port_answers(port))) break;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;  // it ended
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Unlike HostProcess, the server gets no grace period; it is killed and reaped at once.
ServerProcess::~ServerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

double wrk_requests_per_second(const std::string& url, int connections, int seconds) {
    // wrk runs with one thread, and its standard error is merged into the captured output. If the
    // "Requests/sec:" line is missing, 0 is returned.
    std::string out = run_command("wrk -t1 -c" + std::to_string(connections) + " -d" +
                                  std::to_string(seconds) + "s " + url + " 2>&1");
    double rps = 0;
    size_t at = out.find("Requests/sec:");
    if (at != std::string::npos) std::sscanf(out.c_str() + at, "Requests/sec: %lf", &rps);
    return rps;
}

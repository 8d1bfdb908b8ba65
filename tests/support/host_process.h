// Host-side helpers for tests and benchmarks that talk to whole processes (plim-bar, nginx,
// curl, wrk) over the host's loopback.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Runs a shell command and returns what it printed on standard output.
std::string run_command(const std::string& command);

// A loopback port nobody listens on right now.
uint16_t free_loopback_port();
// Whether something accepts connections on the loopback port.
bool loopback_port_answers(uint16_t port);

// A server process, started with its output in log_path and ended (killed) with the object,
// or with the thread that made it when the test dies before its destructors run: make it on a
// thread that outlives it. It counts as up once the port answers (within 60 s).
class ServerProcess {
   public:
    ServerProcess(const std::vector<std::string>& argv, uint16_t port, const std::string& log_path);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    bool up() const { return up_; }

   private:
    pid_t pid_ = -1;
    bool up_ = false;
};

// wrk's requests per second for url with that many connections (0 when it failed).
double wrk_requests_per_second(const std::string& url, int connections, int seconds);

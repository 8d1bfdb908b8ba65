// Host-side helpers for tests and benchmarks that talk to whole processes (plim-bar, nginx,
// curl, wrk) over the host's loopback.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Runs a shell command and returns what it printed on standard output.
std::string run_command(const std::string& command);

// A port free for both TCP and UDP on ip (any loopback address) right now.
uint16_t free_port(const char* ip);
// Whether something accepts TCP connections on ip:port.
bool port_answers(const char* ip, uint16_t port);
// Waits (host time) up to timeout_ms until ip:port accepts TCP connections.
bool wait_port(const char* ip, uint16_t port, int timeout_ms = 10000);
// The same on 127.0.0.1.
uint16_t free_loopback_port();
bool loopback_port_answers(uint16_t port);
// plim-bar's options for the USB link's other host ports (mDNS, DHCP, iperf), each on a free
// loopback port: plim-bars started side by side would otherwise meet on the defaults.
std::vector<std::string> usb_link_side_ports();
// The same, as one piece of a shell command line.
std::string usb_link_side_ports_text();

// A host program started with argv (no shell; the path searched), its output in log_path; on
// its own it ends when it likes. Ended (TERM, then KILL after 3 s) and reaped with the object,
// or killed with the thread that made it when the test dies before its destructors run.
class HostProcess {
   public:
    HostProcess(const std::vector<std::string>& argv, const std::string& log_path);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    bool running() const { return pid_ > 0; }
    // Waits up to timeout_ms for the program to end on its own; its exit status, or -1.
    int wait_exit(int timeout_ms);

   private:
    pid_t pid_ = -1;
};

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

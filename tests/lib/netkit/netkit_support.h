// Helpers of the networking kit's tests: host peers (curl, python, raw sockets) run on host
// threads while the firmware thread polls its manager, and a small in-memory file system.
#pragma once

#include <netkit/net_fs.h>
#include <netkit/net_mgr.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "firmware_run.h"

// Real board clock: these tests talk to host peers over real sockets.
inline FirmwareRun real_clock() {
    return FirmwareRun{.kernel = {.clock = BoardClockReal, .priority = 16}};
}

// A host command on its own host thread; its standard output is kept.
class HostCommand {
   public:
    explicit HostCommand(std::string command);
    ~HostCommand();
    bool done() const { return done_; }
    const std::string& output() const { return output_; }
    int status() const { return status_; }

   private:
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::string output_;
    int status_ = -1;
};

// Polls mgr until done() (or the time limit, which fails the test).
void poll_until(NetMgr* mgr, const std::function<bool()>& done, int limit_ms = 20000);
// Runs command while polling mgr; returns its output.
std::string run_polling(NetMgr* mgr, const std::string& command, int* status = nullptr);

// A raw TCP client on a host thread: sends request, reads until the server closes (or
// timeout), keeps everything it read.
class RawClient {
   public:
    RawClient(uint16_t port, std::string request, int timeout_ms = 5000);
    ~RawClient();
    bool done() const { return done_; }
    const std::string& reply() const { return reply_; }
    bool closed_by_server() const { return closed_; }

   private:
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::string reply_;
    bool closed_ = false;
};

// A directory tree in memory behind a NetFs. Paths are absolute ("/www/index.html").
struct MemoryFs {
    static std::map<std::string, std::string>& files();
    static const NetFs* fs();
};

// A scratch folder on the host, removed at the end.
std::string scratch_dir();
std::string shell_quote(const std::string& text);

/*
 * Lets tests run host-side peers on their own threads while the firmware thread keeps polling its
 * network manager, and backs the kit's NetFs table with files held in memory. HostCommand and
 * RawClient each start a worker thread in their constructor, fill in their results there and set
 * an atomic done_ flag last; their destructors join that thread. run_polling pairs a HostCommand
 * with poll_until so the manager keeps serving the command's traffic. MemoryFs keeps every file in
 * one process-wide map keyed by absolute path, and open handles hold only a path and a position,
 * so every read and write goes through that map.
 */
#include "netkit_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vemi/core/vemi_kernel.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

HostCommand::HostCommand(std::string command) {
    // The lambda captures this, so the object must outlive the thread, which the destructor's join
    // ensures. done_ is atomic and stored last, so once done() is true, output_ and status_ are
    // final.
    thread_ = std::thread([this, command] {
        FILE* p = ::popen(command.c_str(), "r");
        if (p) {
            char buf[4096];
            size_t n;
            while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) output_.append(buf, n);
            int st = ::pclose(p);
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        done_ = true;
    });
}

HostCommand::~HostCommand() {
    thread_.join();
}

void poll_until(NetMgr* mgr, const std::function<bool()>& done, int limit_ms) {
    uint32_t start = vemi_get_tick();
    while (!done()) {
        // Subtracting in uint32_t before the cast keeps the elapsed time right across a tick wrap:
        // a start of 0xFFFFFFF0 and a now of 0x10 give 0x20, which is 32 ms.
        if (int(vemi_get_tick() - start) > limit_ms) {
            ADD_FAILURE() << "timed out after " << limit_ms << " ms";
            return;
        }
        // Each poll blocks for up to 20 ms, so done() is checked at least that often even when no
        // traffic arrives.
        net_mgr_poll(mgr, 20);
    }
}

std::string run_polling(NetMgr* mgr, const std::string& command, int* status) {
    HostCommand cmd(command);
    poll_until(
        mgr, [&] { return cmd.done(); }, 60000);
    while (!cmd.done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (status) *status = cmd.status();
    return cmd.output();
}

RawClient::RawClient(uint16_t port, std::string request, int timeout_ms) {
    thread_ = std::thread([this, port, request, timeout_ms] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            size_t off = 0;
            while (off < request.size()) {
                // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
                // in the test process.
                ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += size_t(n);
            }
            // There is one deadline for the whole read phase, measured after sending; each poll
            // gets only what is left of it.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
            char buf[4096];
            for (;;) {
                int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   until - std::chrono::steady_clock::now())
                                   .count());
                if (left <= 0) break;
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, left) <= 0) break;
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    // closed_ is true only for an orderly close, where recv returns 0. Errors,
                    // poll time-outs and the deadline leave it false.
                    closed_ = n == 0;
                    break;
                }
                reply_.append(buf, size_t(n));
            }
        }
        ::close(fd);
        done_ = true;
    });
}

RawClient::~RawClient() {
    thread_.join();
}

std::map<std::string, std::string>& MemoryFs::files() {
    // There is one map for the whole process, so files survive from one test to the next until a
    // test clears them.
    static std::map<std::string, std::string> f;
    return f;
}

namespace {

struct OpenFile {
    std::string path;
    size_t pos;
};

bool is_dir(const std::string& path) {
    // The trailing slash keeps "/www" from matching "/wwwx/a". A directory exists only as the
    // prefix of some stored file.
    std::string prefix = path.back() == '/' ? path : path + "/";
    for (auto& [name, _] : MemoryFs::files())
        if (name.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

int mem_stat(const char* path, size_t* size) {
    auto it = MemoryFs::files().find(path);
    if (it != MemoryFs::files().end()) {
        if (size) *size = it->second.size();
        return NET_FS_READ | NET_FS_WRITE;
    }
    // Directories have no entry of their own and get no size; a result of 0 means the path is
    // absent.
    return is_dir(path) ? NET_FS_READ | NET_FS_WRITE | NET_FS_DIR : 0;
}

void mem_list(const char*, NetFsListCallback, void*) {}

void* mem_open(const char* path, int mode) {
    auto it = MemoryFs::files().find(path);
    if (mode & NET_FS_WRITE) {
        // Write mode creates an empty entry when the path is absent and keeps any existing
        // content, which mem_write then appends to.
        MemoryFs::files()[path];
    } else if (it == MemoryFs::files().end()) {
        return nullptr;
    }
    return new OpenFile{path, 0};
}

void mem_close(void* f) {
    delete static_cast<OpenFile*>(f);
}

size_t mem_read(void* f, void* buf, size_t size) {
    auto* of = static_cast<OpenFile*>(f);
    const std::string& data = MemoryFs::files()[of->path];
    // Clamping pos to the size makes reads past the end return 0. With 10 bytes of data, pos 8 and
    // a size of 4, n is 2.
    size_t n = std::min(size, data.size() - std::min(of->pos, data.size()));
    std::memcpy(buf, data.data() + of->pos, n);
    of->pos += n;
    return n;
}

size_t mem_write(void* f, const void* data, size_t size) {
    auto* of = static_cast<OpenFile*>(f);
    // Writes ignore pos and always append; the full size is reported as written.
    MemoryFs::files()[of->path].append(static_cast<const char*>(data), size);
    return size;
}

bool mem_seek(void* f, size_t offset) {
    static_cast<OpenFile*>(f)->pos = offset;
    return true;
}

bool mem_remove(const char* path) {
    return MemoryFs::files().erase(path) > 0;
}
bool mem_mkdir(const char*) {
    return true;
}

}  // namespace

const NetFs* MemoryFs::fs() {
    static const NetFs fs = {mem_stat,  mem_list, mem_open,   mem_close, mem_read,
                             mem_write, mem_seek, mem_remove, mem_mkdir};
    return &fs;
}

std::string scratch_dir() {
    // mkdtemp rewrites the X's of this array in place. The static lambda runs once, so every call
    // returns the same folder, and the atexit handler removes it.
    static char dir[] = "/tmp/netkit_test_XXXXXX";
    static bool made = [] {
        if (!::mkdtemp(dir)) return false;
        std::atexit([] { std::filesystem::remove_all(dir); });
        return true;
    }();
    EXPECT_TRUE(made);
    return dir;
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    // Each single quote becomes '\'' (close the quote, add an escaped quote, reopen), so it's
    // turns into 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

/*
 * Starts real servers on the host's loopback for the networking kit's tests and waits until each
 * one answers. DnsResolver and TimeServer each pick a free port, make a scratch folder named after
 * that port and build a command line; chronyd's also writes a config file into the folder. Each is
 * launched as a HostProcess and then polled with udp_exchange until it replies or a time limit
 * passes. Their members are initialised in declaration order (port_, then dir_, then process_),
 * and the constructors rely on that order. UdpPeer answers datagrams on its own thread until its
 * destructor signals a pipe.
 */
#include "loopback_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "netkit_support.h"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Returns -1 when bind fails, for example when the address is already taken; port 0 lets the
// kernel choose the port.
int bound_socket(int type, const char* ip, uint16_t port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = address(ip, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string own_dir(const std::string& name) {
    std::string dir = scratch_dir() + "/" + name;
    std::filesystem::create_directories(dir);
    return dir;
}

// Waits until ready() or limit_ms; false when it never was.
bool wait_ready(const std::function<bool()>& ready, int limit_ms) {
    // The condition is tried every 50 ms; a limit of zero or less returns false without ever
    // calling it.
    auto until = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (Clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string dns_query(const std::string& name) {
    std::string q = {'\x12', '\x34', '\x01', '\x00', '\x00', '\x01', 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    // Writes each dot-separated part as a length byte followed by its text, so "ready.probe"
    // becomes 5 "ready" 5 "probe". The loop runs while start ≤ size, so the last part, which has
    // no dot after it, is written too.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q += char(dot - start);
        q += name.substr(start, dot - start);
        start = dot + 1;
    }
    q += std::string("\0\0\x01\0\x01", 5);
    return q;
}

std::vector<std::string> dnsmasq_argv(const std::string& dir, uint16_t port,
                                      const std::vector<std::string>& extra) {
    // With --conf-file=/dev/null, --no-resolv and --no-hosts, dnsmasq answers only from the extra
    // arguments, and its query log goes into the folder, where log() reads it.
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                     "--no-daemon",
                                     "--conf-file=/dev/null",
                                     "--port=" + std::to_string(port),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--user=root",
                                     "--pid-file",
                                     "--log-queries",
                                     "--log-facility=" + dir + "/queries.log"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// chronyd from Debian's chrony package, unpacked by scripts/setup into the build's peers
// folder rather than installed: the package is a time daemon and would take the place of the
// machine's own.
std::string chronyd_path() {
    return PLIM_PEERS_DIR "/chrony/usr/sbin/chronyd";
}

std::vector<std::string> chronyd_argv(const std::string& dir, uint16_t port) {
    std::ofstream conf(dir + "/chrony.conf");
    conf << "port " << port << "\n"
         << "bindaddress " << TimeServer::ip() << "\n"
         << "allow 127.0.0.0/8\n"
         << "local stratum 8\n"
         // No control sockets: neither a UDP port nor the machine's /run/chrony socket.
         << "cmdport 0\n"
         << "bindcmdaddress /\n"
         << "pidfile " << dir << "/chronyd.pid\n"
         << "driftfile " << dir << "/chrony.drift\n";
    // -x: serve the host's clock without ever setting it. -U and -u the running user: start
    // as whoever runs the test, root or not, and never switch user, so that the files above
    // stay writable.
    const passwd* user = ::getpwuid(::geteuid());
    // -d keeps chronyd in the foreground as the launched process. The user falls back to "root"
    // when the effective uid has no passwd entry.
    return {chronyd_path(),      "-d", "-x", "-U", "-u", user ? user->pw_name : "root", "-f",
            dir + "/chrony.conf"};
}

}  // namespace

// port_ is initialised first, so dir_ and process_ can build on it.
DnsResolver::DnsResolver(const std::vector<std::string>& extra)
    : port_(free_port("127.0.0.1")),
      dir_(own_dir("dnsmasq-" + std::to_string(port_))),
      process_(dnsmasq_argv(dir_, port_, extra), dir_ + "/dnsmasq.out") {
    // Any answer to the probe counts as ready, whatever it says; each try waits 200 ms, within 10
    // s in all.
    bool ready = wait_ready(
        [&] { return !udp_exchange("127.0.0.1", port_, dns_query("ready.probe"), 200).empty(); },
        10000);
    EXPECT_TRUE(ready) << "dnsmasq did not start on port " << port_;
}

// Returns the query log's whole text, or an empty string if dnsmasq has not written the file yet.
std::string DnsResolver::log() const {
    std::ifstream in(dir_ + "/queries.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TimeServer::TimeServer()
    : port_(free_port(ip())),
      dir_(own_dir("chronyd-" + std::to_string(port_))),
      process_(chronyd_argv(dir_, port_), dir_ + "/chronyd.out") {
    // The process has already been launched by this point; with the binary missing, the test fails
    // at once rather than waiting out the 15 s limit.
    if (::access(chronyd_path().c_str(), X_OK) != 0) {
        ADD_FAILURE() << chronyd_path() << " is missing: scripts/setup test unpacks it";
        return;
    }
    // A 48-byte NTP request, all zeros after the first byte.
    std::string request(48, '\0');
    request[0] = 0x23;  // version 4, client
    bool ready = wait_ready(
        [&] {
            std::string a = udp_exchange(ip(), port_, request, 200);
            if (a.size() < 48) return false;
            uint8_t leap = uint8_t(a[0]) >> 6, stratum = uint8_t(a[1]);
            // In NTP, leap indicator 3 marks an unsynchronised clock, and strata 1 to 15 mark a
            // synchronised server, so this waits until chronyd actually serves time rather than
            // merely replying.
            return leap != 3 && stratum >= 1 && stratum <= 15;
        },
        15000);
    EXPECT_TRUE(ready) << "chronyd did not serve time on port " << port_;
}

UdpPeer::UdpPeer(const char* ip, Reply reply) : reply_(std::move(reply)) {
    // Bound to port 0; getsockname then reads back the port the kernel picked.
    fd_ = bound_socket(SOCK_DGRAM, ip, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The pipe lets the destructor wake the thread from its blocking poll.
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            // Stops when poll fails or the stop pipe becomes readable, even if a datagram is also
            // waiting.
            if (::poll(p, 2, -1) < 0 || p[1].revents) return;
            char buf[2048];
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            ssize_t n =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            // A failed receive is skipped and the loop waits again.
            if (n < 0) continue;
            // Atomic because received() is read from the test's thread while this thread counts.
            received_++;
            // Datagrams longer than the 2048-byte buffer reach reply_ truncated.
            std::string answer = reply_(std::string(buf, size_t(n)));
            if (!answer.empty())
                ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         from_len);
        }
    });
}

// Writes one byte to the stop pipe, then joins before closing, so the thread never polls a closed
// descriptor.
UdpPeer::~UdpPeer() {
    char one = 1;
    (void)!::write(stop_[1], &one, 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
}

std::string udp_exchange(const char* ip, uint16_t port, const std::string& request,
                         int timeout_ms) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = address(ip, port);
    std::string answer;
    // A connected UDP socket accepts only datagrams from ip:port. If connect or send fails, the
    // wait times out or the receive fails, the answer stays empty. Only the first datagram is
    // returned, cut at 2048 bytes.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), 0) == ssize_t(request.size())) {
        pollfd p{fd, POLLIN, 0};
        char buf[2048];
        if (::poll(&p, 1, timeout_ms) > 0) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) answer.assign(buf, size_t(n));
        }
    }
    ::close(fd);
    return answer;
}

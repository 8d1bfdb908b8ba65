// Host names against a real resolver (dnsmasq) on a free port of the host's loopback: names
// it knows and does not know, the board's name table ahead of it, no resolver at all, a resolver
// that never answers, and connections made by name.
//
// The manager is polled with a long time-out throughout: an answer or a time-out of the
// resolver only arrives in time when its sockets and deadlines are part of the poll.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netkit/net_dns.h>
#include <netkit/net_mgr.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vemi/core/vemi_kernel.h>

#include <string>
#include <vector>

#include "loopback_peers.h"
#include "netkit_support.h"

namespace {

constexpr uint32_t kLongPollMs = 60000;

// Polls mgr with a long time-out until done(); fails the test after limit_ms.
void poll_long_until(NetMgr* mgr, const std::function<bool()>& done, uint32_t limit_ms = 20000) {
    uint32_t start = vemi_get_tick();
    while (!done()) {
        ASSERT_LT(vemi_get_tick() - start, limit_ms) << "nothing arrived";
        net_mgr_poll(mgr, kLongPollMs);
    }
}

struct Answer {
    bool done = false;
    std::string error;
    std::string ip;
};

void on_answer(void* arg, const char* error, const uint8_t* ip) {
    Answer* a = static_cast<Answer*>(arg);
    EXPECT_FALSE(a->done) << "called back twice";
    a->done = true;
    if (error) a->error = error;
    if (ip)
        a->ip = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) +
                "." + std::to_string(ip[3]);
}

Answer lookup(NetMgr* mgr, const char* name) {
    Answer a;
    net_dns_lookup(mgr, name, on_answer, &a);
    EXPECT_FALSE(a.done) << name << ": called back inside the lookup call";
    poll_long_until(mgr, [&] { return a.done; });
    return a;
}

std::vector<std::string> resolver_names() {
    return {"--local=/test/", "--address=/name.test/127.0.0.5", "--address=/pinned.test/127.0.0.6"};
}

// Records a connection's events as text: "connect", "connect(no such host)", "read(ok)"...
struct EventLog {
    std::vector<std::string> events;
    bool closed = false;
};

void log_events(NetConn* c, NetEvent ev, void* ev_data) {
    EventLog* log = static_cast<EventLog*>(c->fn_data);
    switch (ev) {
        case NetEventConnect:
            log->events.push_back(
                ev_data ? "connect(" + std::string(static_cast<char*>(ev_data)) + ")" : "connect");
            break;
        case NetEventAccept:
            log->events.push_back("accept");
            break;
        case NetEventRead:
            log->events.push_back(
                "read(" + std::string(reinterpret_cast<char*>(c->recv.data), c->recv.len) + ")");
            net_buf_remove(&c->recv, 0, c->recv.len);
            break;
        case NetEventError:
            log->events.push_back("error(" + std::string(static_cast<char*>(ev_data)) + ")");
            break;
        case NetEventClose:
            log->events.push_back("close");
            log->closed = true;
            break;
        default:
            break;
    }
}

// One TCP connection accepted on ip of the host: answers "ok" to "hello".
class HostListener {
   public:
    explicit HostListener(const char* ip) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) return;
            int c = ::accept(fd_, nullptr, nullptr);
            char buf[16];
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n == 5 && std::string(buf, 5) == "hello") ::send(c, "ok", 2, MSG_NOSIGNAL);
            ::close(c);
        });
    }
    ~HostListener() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

   private:
    int fd_;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(NetDns, NamesResolveThroughTheTableThenTheResolver) {
    DnsResolver resolver(resolver_names());
    run_firmware(
        [&] {
            ASSERT_TRUE(net_dns_set_server("127.0.0.1", resolver.port()));
            net_dns_clear_hosts();
            ASSERT_TRUE(net_dns_set_host("pinned.test", "10.1.2.3"));
            ASSERT_TRUE(net_dns_set_host("only-in-table.example", "10.9.8.7"));
            NetMgr* mgr = net_mgr_alloc();
            struct Case {
                const char* name;
                const char* ip;
                const char* error;
            } cases[] = {
                {"name.test", "127.0.0.5", nullptr},
                {"deep.name.test", "127.0.0.5", nullptr},
                {"missing.test", nullptr, "no such host"},
                {"PINNED.Test", "10.1.2.3", nullptr},  // the table wins, whatever the case
                {"only-in-table.example", "10.9.8.7", nullptr},
                {"10.0.0.9", "10.0.0.9", nullptr},
                {"", nullptr, "bad host name"},
            };
            for (const Case& k : cases) {
                Answer a = lookup(mgr, k.name);
                EXPECT_EQ(a.ip, k.ip ? k.ip : "") << k.name;
                EXPECT_EQ(a.error, k.error ? k.error : "") << k.name;
            }
            std::string asked = resolver.log();
            EXPECT_NE(asked.find("query[A] name.test"), std::string::npos) << asked;
            EXPECT_NE(asked.find("query[A] missing.test"), std::string::npos) << asked;
            EXPECT_EQ(asked.find("pinned"), std::string::npos)
                << "the table answers without asking";
            EXPECT_EQ(asked.find("only-in-table"), std::string::npos);
            EXPECT_NE(firmware_log().find("Cannot resolve missing.test: no such host"),
                      std::string::npos);

            // Out of the table, the name goes to the resolver again.
            ASSERT_TRUE(net_dns_set_host("pinned.test", nullptr));
            EXPECT_EQ(lookup(mgr, "pinned.test").ip, "127.0.0.6");

            // Without a resolver nothing is asked and names outside the table fail.
            ASSERT_TRUE(net_dns_set_server(nullptr, 0));
            EXPECT_EQ(lookup(mgr, "fresh.test").error, "no DNS resolver set");
            EXPECT_EQ(lookup(mgr, "only-in-table.example").ip, "10.9.8.7");
            EXPECT_EQ(resolver.log().find("fresh.test"), std::string::npos);

            // Settings that are not addresses change nothing.
            EXPECT_FALSE(net_dns_set_server("resolver.example", 53));
            EXPECT_FALSE(net_dns_set_server("127.0.0.1", 0));
            EXPECT_FALSE(net_dns_set_host("bad.example", "10.0.0"));
            EXPECT_FALSE(
                net_dns_set_host(std::string(NET_DNS_MAX_NAME + 1, 'a').c_str(), "1.2.3.4"));
            EXPECT_EQ(lookup(mgr, "fresh.test").error, "no DNS resolver set");

            net_mgr_free(mgr);
            net_dns_clear_hosts();
        },
        real_clock());
}

// A resolver that takes the queries and never answers: the lookup fails on the resolver's own
// time-out, and a connection closed while its name is being looked up is gone for good.
TEST(NetDns, ASilentResolverTimesOut) {
    UdpPeer silent("127.0.0.1", [](const std::string&) { return std::string(); });
    run_firmware(
        [&] {
            ASSERT_TRUE(net_dns_set_server("127.0.0.1", silent.port()));
            net_dns_clear_hosts();
            NetMgr* mgr = net_mgr_alloc();
            EventLog abandoned;
            NetConn* c = net_mgr_connect(mgr, "tcp://name.test:80", log_events, &abandoned);
            c->close_now = true;
            uint32_t start = vemi_get_tick();
            Answer a = lookup(mgr, "name.test");
            EXPECT_EQ(a.error, "DNS resolver did not answer");
            EXPECT_GE(vemi_get_tick() - start, uint32_t(NET_DNS_TIMEOUT_MS / 2));
            EXPECT_GE(silent.received(), 2) << "both lookups reached the resolver's port";
            EXPECT_EQ(abandoned.events, std::vector<std::string>{"close"});
            net_mgr_free(mgr);
            net_dns_set_server(nullptr, 0);
        },
        real_clock());
}

TEST(NetDns, ConnectionsByName) {
    DnsResolver resolver(resolver_names());
    HostListener host("127.0.0.5");
    run_firmware(
        [&] {
            ASSERT_TRUE(net_dns_set_server("127.0.0.1", resolver.port()));
            net_dns_clear_hosts();
            // A name for the device itself reaches its own loopback, as 127.0.0.1 does.
            ASSERT_TRUE(net_dns_set_host("device.test", "127.0.0.1"));
            NetMgr* mgr = net_mgr_alloc();
            EventLog device;
            ASSERT_NE(net_mgr_listen(mgr, "tcp://127.0.0.1:7000", log_events, &device), nullptr);
            std::string port = std::to_string(host.port());

            EventLog out, missing, self;
            NetConn* c =
                net_mgr_connect(mgr, ("tcp://name.test:" + port).c_str(), log_events, &out);
            net_mgr_connect(mgr, ("tcp://missing.test:" + port).c_str(), log_events, &missing);
            net_mgr_connect(mgr, "tcp://device.test:7000", log_events, &self);
            poll_long_until(mgr, [&] { return !out.events.empty(); });
            ASSERT_EQ(out.events, std::vector<std::string>{"connect"});
            EXPECT_EQ(c->remote.ip[0], 127);
            EXPECT_EQ(c->remote.ip[3], 5);
            net_conn_send(c, "hello", 5);
            poll_long_until(mgr,
                            [&] { return out.closed && missing.closed && !self.events.empty(); });
            EXPECT_EQ(out.events, (std::vector<std::string>{"connect", "read(ok)", "close"}));
            EXPECT_EQ(missing.events, (std::vector<std::string>{"connect(no such host)",
                                                                "error(no such host)", "close"}));
            EXPECT_EQ(self.events, std::vector<std::string>{"connect"});
            EXPECT_EQ(device.events, std::vector<std::string>{"accept"});
            EXPECT_NE(firmware_log().find("Cannot resolve missing.test: no such host"),
                      std::string::npos);
            net_mgr_free(mgr);
            net_dns_clear_hosts();
            net_dns_set_server(nullptr, 0);
        },
        real_clock());
}

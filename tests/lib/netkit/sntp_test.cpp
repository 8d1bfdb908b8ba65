// The SNTP client against a real time server (chronyd) on a port of the host's loopback, by
// address and by a name a real resolver gives, and against a scripted server whose answers
// are each wrong in one way, late, or missing.

#include <gtest/gtest.h>
#include <netkit/net_dns.h>
#include <netkit/net_sntp.h>
#include <vemi/core/vemi_kernel.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "loopback_peers.h"
#include "netkit_support.h"

namespace {

// on_event fills this in through fn_data. events records each event by name, so a whole exchange
// can be compared as one vector.
struct Outcome {
    std::vector<std::string> events;
    int64_t time_ms = 0;
    bool closed = false;
};

void on_event(NetConn* c, NetEvent ev, void* ev_data) {
    Outcome* o = static_cast<Outcome*>(c->fn_data);
    switch (ev) {
        case NetEventConnect:
            o->events.push_back(
                ev_data ? "connect(" + std::string(static_cast<char*>(ev_data)) + ")" : "connect");
            break;
        case NetEventSntpTime:
            // ev_data points to the time in milliseconds, which the tests compare with Unix-epoch
            // milliseconds.
            o->time_ms = *static_cast<int64_t*>(ev_data);
            o->events.push_back("time");
            break;
        case NetEventError:
            o->events.push_back("error(" + std::string(static_cast<char*>(ev_data)) + ")");
            break;
        case NetEventClose:
            o->events.push_back("close");
            o->closed = true;
            break;
        default:
            break;
    }
}

Outcome ask(NetMgr* mgr, const std::string& url, uint32_t timeout_ms = 5000) {
    Outcome o;
    net_sntp_connect(mgr, url.c_str(), timeout_ms, on_event, &o);
    // ask returns only after the close event, so o, which the connection points at, outlives every
    // callback. poll_until's default limit fails the test if the close never comes.
    poll_until(mgr, [&] { return o.closed; });
    return o;
}

int64_t host_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A server answer to request: stratum 2, in sync, origin echoed, received and sent at
// ntp_seconds.250 (seconds since 1900, modulo 2^32).
std::string answer_to(const std::string& request, uint32_t ntp_seconds) {
    // The first byte holds leap indicator 0, version 4 and mode 4 (server), and the stratum
    // follows it. Offsets 24, 32 and 40 hold the origin, receive and transmit timestamps.
    std::string a(48, '\0');
    a[0] = char(0 << 6 | 4 << 3 | 4);
    a[1] = 2;
    // This echoes the request's transmit timestamp as the origin; the "other origin" case shows
    // that the client checks it.
    a.replace(24, 8, request.substr(40, 8));
    for (int at : {32, 40}) {
        for (int i = 0; i < 4; i++) a[size_t(at + i)] = char(ntp_seconds >> (24 - 8 * i));
        // A top fraction byte of 0x40 is 64/256, a quarter second: the 250 in the expected
        // milliseconds.
        a[size_t(at + 4)] = 0x40;  // a quarter second
    }
    return a;
}

}  // namespace

TEST(NetSntp, ARealServerGivesTheHostsTime) {
    TimeServer server;
    DnsResolver resolver({"--address=/time.test/" + std::string(TimeServer::ip())});
    run_firmware(
        [&] {
            ASSERT_TRUE(net_dns_set_server("127.0.0.1", resolver.port()));
            NetMgr* mgr = net_mgr_alloc();
            std::string port = std::to_string(server.port());
            // The same server is asked twice, once by literal address and once through the
            // resolver's name mapping.
            for (std::string url : {"udp://" + std::string(TimeServer::ip()) + ":" + port,
                                    "udp://time.test:" + port}) {
                int64_t before = host_now_ms();
                Outcome o = ask(mgr, url);
                int64_t after = host_now_ms();
                ASSERT_EQ(o.events, (std::vector<std::string>{"connect", "time", "close"})) << url;
                // The server serves this very clock: its time lies within the request's span.
                EXPECT_GE(o.time_ms, before - 50) << url;
                EXPECT_LE(o.time_ms, after + 50) << url;
            }
            net_mgr_free(mgr);
            net_dns_set_server(nullptr, 0);
        },
        real_clock());
}

TEST(NetSntp, AnswersThatGiveNoTime) {
    using Edit = std::function<std::string(const std::string& request)>;
    struct Case {
        const char* what;
        Edit answer;
        const char* outcome;  // the error, or "" for a time
        int64_t time_ms = 0;
        // Long for a server that answers, so that a slow host never turns an answer into a
        // time-out; short for the one that stays silent.
        uint32_t timeout_ms = 10000;
    };
    // Each edited answer starts from a good one and applies a single edit, so every case differs
    // from "good" in one field.
    auto edited = [](void (*edit)(std::string&)) -> Edit {
        return [edit](const std::string& request) {
            std::string a = answer_to(request, 4102444800u);
            edit(a);
            return a;
        };
    };
    // For "good", 4102444800 s minus the 2208988800 s between the NTP and Unix epochs is
    // 1893456000 s; adding 250 ms gives 1893456000250. For the wrap case the client must add 2^32:
    // 136143104 + 4294967296 - 2208988800 = 2222121600, plus 250. Kiss of death is stratum 0 with
    // a code in reference-id bytes 12 to 15. "Other origin" flips one bit of the echoed
    // timestamp's last byte.
    const Case cases[] = {
        {"good", edited([](std::string&) {}), "", 1893456000250},
        {"after the 2036 wrap", [](const std::string& r) { return answer_to(r, 136143104u); }, "",
         2222121600250},
        {"client mode", edited([](std::string& a) { a[0] = char(4 << 3 | 3); }),
         "SNTP answer is not from a server (mode 3)"},
        {"kiss of death", edited([](std::string& a) { a[1] = 0, a.replace(12, 4, "RATE"); }),
         "SNTP server refused the request (RATE)"},
        {"stratum 16", edited([](std::string& a) { a[1] = 16; }),
         "SNTP server is not synchronised (stratum 16)"},
        {"leap alarm", edited([](std::string& a) { a[0] = char(3 << 6 | 4 << 3 | 4); }),
         "SNTP server is not synchronised (leap indicator 3)"},
        {"other origin", edited([](std::string& a) { a[31] = char(a[31] ^ 1); }),
         "SNTP answer does not match the request"},
        {"no time", edited([](std::string& a) { a.replace(40, 8, std::string(8, '\0')); }),
         "SNTP answer carries no time"},
        {"short", edited([](std::string& a) { a.resize(20); }), "SNTP answer too short (20 bytes)"},
        {"silent", [](const std::string&) { return std::string(); }, "SNTP server did not answer",
         0, 1000},
    };
    // The peer's handler reads this when a request arrives, so it is set before each ask.
    const Case* current = nullptr;
    UdpPeer server("127.0.0.5", [&](const std::string& request) {
        // Only a 48-byte version-4 client-mode request gets the case's answer. Anything else gets
        // an empty reply, and so does the silent case.
        return request.size() == 48 && request[0] == char(4 << 3 | 3) ? current->answer(request)
                                                                      : std::string();
    });
    run_firmware(
        [&] {
            NetMgr* mgr = net_mgr_alloc();
            std::string url = "udp://127.0.0.5:" + std::to_string(server.port());
            for (const Case& k : cases) {
                current = &k;
                int received = server.received();
                auto start = std::chrono::steady_clock::now();
                Outcome o = ask(mgr, url, k.timeout_ms);
                int64_t span_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count();
                // There must be exactly one datagram per attempt, so the client never retries
                // within its time-out, not even for a silent server.
                EXPECT_EQ(server.received(), received + 1) << k.what << ": one request";
                if (*k.outcome) {
                    EXPECT_EQ(o.events,
                              (std::vector<std::string>{
                                  "connect", "error(" + std::string(k.outcome) + ")", "close"}))
                        << k.what;
                } else {
                    ASSERT_EQ(o.events, (std::vector<std::string>{"connect", "time", "close"}))
                        << k.what;
                    // At most half the round trip later than the server's time.
                    EXPECT_GE(o.time_ms, k.time_ms) << k.what;
                    // The result may exceed the server's time by up to half the measured round
                    // trip. The extra 1 ms absorbs the truncation of span_ms / 2.
                    EXPECT_LE(o.time_ms, k.time_ms + span_ms / 2 + 1) << k.what;
                }
            }
            net_mgr_free(mgr);
        },
        real_clock());
}

TEST(NetSntp, NoServerThere) {
    // The refusal here is expected from recv, not from connect, because connecting a UDP socket
    // succeeds without any listener.
    uint16_t closed = free_port("127.0.0.5");
    run_firmware(
        [&] {
            NetMgr* mgr = net_mgr_alloc();
            struct Case {
                std::string url;
                std::vector<std::string> events;
            } cases[] = {
                {"udp://127.0.0.5:" + std::to_string(closed),
                 {"connect", "error(recv: Connection refused)", "close"}},
                // The device itself serves no time.
                {"udp://127.0.0.1:123",
                 {"connect(connection refused)", "error(connection refused)", "close"}},
                {"tcp://127.0.0.5:123",
                 {"connect(SNTP needs a udp:// URL)", "error(SNTP needs a udp:// URL)", "close"}},
            };
            for (const Case& k : cases) EXPECT_EQ(ask(mgr, k.url).events, k.events) << k.url;
            net_mgr_free(mgr);
        },
        real_clock());
}

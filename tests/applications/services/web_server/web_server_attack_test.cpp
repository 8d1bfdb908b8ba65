// A running plim-bar on a simulated Wi-Fi network, attacked from the Wi-Fi side with raw sockets
// as a hostile client there would: replies never read, bodies never finished, every slot held
// by a trickle of bytes, tokens guessed, connections hammered, and a web page on the USB
// computer reaching for the gate. During and after each attack a person's client on the USB
// cable is answered, the device is still running with room left on its heap, and what it
// stored is as it was.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Socket = RawSocket;

class Device : public WifiDevice {
   public:
    Device() : WifiDevice(PLIM_BAR_PATH, "attack-device") {}
    std::string access_file() const {
        std::ifstream in(data() / "sd/ext/apps_data/web_server/access.json");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// A person's client on the USB cable, asking for the version every interval while an attack
// runs, on a thread of its own; counts what was answered.
class UsbClient {
   public:
    UsbClient(const Device& d, milliseconds interval)
        : thread_([this, &d, interval] {
              while (!stop_) {
                  asked_++;
                  if (d.code(d.usb(), "/api/version") == "200") answered_++;
                  std::this_thread::sleep_for(interval);
              }
          }) {}
    ~UsbClient() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int asked() const { return asked_; }
    int answered() const { return answered_; }

   private:
    std::atomic<bool> stop_{false};
    std::atomic<int> asked_{0};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// The device's wide-open connection limits, as a hostile client meets them.
constexpr int kTcpSlots = 64;

struct Attack {
    const char* name;
    std::function<void(Device&)> run;
};

// Pipelines requests that need no access and never reads a reply: the device stops reading
// once its unsent replies reach the window, and the client's own sends stall.
void unread_pipeline(Device& d) {
    Socket s(d.wifi());
    ASSERT_TRUE(s.connected());
    std::string batch;
    for (int i = 0; i < 512; i++) batch += "GET /x HTTP/1.1\r\nHost: d\r\n\r\n";
    size_t sent = 0;
    auto last_progress = Clock::now();
    UsbClient person(d, milliseconds(200));
    // Until the device has pushed back for two seconds, or 8 MB went (twice what once halted it).
    while (sent < 8u * 1024 * 1024 && Clock::now() - last_progress < std::chrono::seconds(2)) {
        size_t n = s.send_some(batch);
        if (n) {
            sent += n;
            last_progress = Clock::now();
        } else {
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
    person.finish();
    EXPECT_LT(sent, 8u * 1024 * 1024) << "the device read everything: no back-pressure";
    EXPECT_EQ(person.answered(), person.asked());
}

// Twenty connections each holding an unfinished 64 KB body outside the API.
void unfinished_bodies(Device& d) {
    std::vector<std::unique_ptr<Socket>> held;
    std::string body(65000, 'b');
    for (int i = 0; i < 20; i++) {
        auto s = std::make_unique<Socket>(d.wifi());
        ASSERT_TRUE(s->connected());
        s->send_some("POST /x HTTP/1.1\r\nHost: d\r\nContent-Length: 65536\r\n\r\n");
        for (size_t at = 0; at < body.size();) {
            size_t n = s->send_some(body.substr(at, 16384));
            if (!n) break;  // refused or pushed back: it holds what it has
            at += n;
        }
        held.push_back(std::move(s));
    }
    std::this_thread::sleep_for(milliseconds(500));
    UsbClient person(d, milliseconds(100));
    std::this_thread::sleep_for(milliseconds(2000));
    person.finish();
    EXPECT_EQ(person.answered(), person.asked());
    // Bodies beyond the budget were refused with 503 rather than held.
    int refused = 0;
    for (auto& s : held) {
        s->ended();
        if (s->received().find("HTTP/1.1 503") == 0) refused++;
    }
    EXPECT_GT(refused, 0);
}

// Every slot the Wi-Fi side can get, each holding an unfinished head fed one byte every two
// seconds, and reconnecting when dropped: the USB side is still answered, and the trickle does
// not keep a request alive past its deadline.
void slow_heads(Device& d) {
    struct Slow {
        std::unique_ptr<Socket> socket;
        Clock::time_point opened;
    };
    auto open_slow = [&] {
        Slow s{std::make_unique<Socket>(d.wifi()), Clock::now()};
        s.socket->send_some("POST /api/version HTTP/1.1\r\nHost: d\r\n");
        return s;
    };
    std::vector<Slow> slow;
    for (int i = 0; i < kTcpSlots + 8; i++) slow.push_back(open_slow());
    UsbClient person(d, milliseconds(250));
    auto start = Clock::now();
    int cut_after_a_while = 0;  // held for a while, then ended by the device
    while (Clock::now() - start < std::chrono::seconds(16)) {
        for (Slow& s : slow) {
            if (s.socket->ended()) {
                if (Clock::now() - s.opened > std::chrono::seconds(5)) cut_after_a_while++;
                s = open_slow();  // slowloris reconnects
            } else {
                s.socket->send_some("X");
            }
        }
        std::this_thread::sleep_for(milliseconds(2000));
    }
    person.finish();
    EXPECT_GE(person.asked(), 40);
    EXPECT_EQ(person.answered(), person.asked());
    EXPECT_GE(cut_after_a_while, 8) << "a trickle of bytes kept requests alive";
}

// A key of four digits, guessed as fast as the device answers.
void token_guessing(Device& d) {
    int refused_429 = 0;
    int tries = 0;
    auto start = Clock::now();
    for (int guess = 0; guess < 10000 && Clock::now() - start < std::chrono::seconds(5); guess++) {
        char token[16];
        snprintf(token, sizeof token, "g%04d", guess);
        std::string code =
            d.code(d.wifi(), "/api/version", std::string("-H 'X-API-Token: ") + token + "'");
        tries++;
        ASSERT_NE(code, "200") << "the key fell after " << tries << " guesses";
        if (code == "429") refused_429++;
    }
    EXPECT_GT(refused_429, tries / 2) << tries << " guesses";
    // One line per run of wrong tokens, never a token itself.
    std::string log = d.log_text();
    EXPECT_GE(count_of(log, "wrong API tokens from"), 1u);
    EXPECT_LE(count_of(log, "wrong API tokens from"), 3u) << log;
    EXPECT_EQ(log.find("g0003"), std::string::npos);
    EXPECT_EQ(d.code(d.usb(), "/api/version"), "200");
}

// Connections hammered at the Wi-Fi side while every slot it may have is held: none is
// accepted only to be closed (they wait in the host's queue, and no line is logged for them),
// and once the held slots free, every one that waited is answered.
void refused_connections(Device& d) {
    std::vector<std::unique_ptr<Socket>> held;
    for (int i = 0; i < kTcpSlots; i++) {
        held.push_back(std::make_unique<Socket>(d.wifi()));
        held.back()->send_some("GET / HTTP/1.1\r\n");  // busy, not idle: never made room for
    }
    // Until the device has read them, connections that said nothing yet count as idle.
    std::this_thread::sleep_for(milliseconds(500));
    size_t before = count_of(d.log_text(), "refusing");
    std::vector<std::unique_ptr<Socket>> waiting;
    for (int i = 0; i < 200; i++) {
        waiting.push_back(std::make_unique<Socket>(d.wifi()));
        ASSERT_TRUE(waiting.back()->connected()) << i;
        waiting.back()->send_some(
            "GET /api/version HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n");
    }
    std::this_thread::sleep_for(milliseconds(1500));
    int ended_early = 0;
    for (auto& s : waiting)
        if (s->ended()) ended_early++;
    EXPECT_EQ(ended_early, 0) << "accepted and closed while the side was full";
    EXPECT_EQ(count_of(d.log_text(), "refusing"), before);
    EXPECT_EQ(d.code(d.usb(), "/api/version"), "200");

    held.clear();
    auto until = Clock::now() + std::chrono::seconds(30);
    int answered = 0;
    for (auto& s : waiting) {
        while (!s->ended() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
        if (s->received().rfind("HTTP/1.1 ", 0) == 0) answered++;
    }
    EXPECT_EQ(answered, int(waiting.size()));
}

// A web page open on the USB computer posts to the device: a simple cross-site request that
// needs no pre-flight, and a name of the attacker's that resolves to the device.
void cross_site(Device& d) {
    std::string usb_host = "127.0.0.1:" + std::to_string(d.usb());
    EXPECT_EQ(
        d.code(d.usb(), "/api/access?mode=enabled", "-X POST -H 'Origin: http://evil.example'"),
        "403");
    EXPECT_EQ(d.code(d.usb(), "/api/access?mode=enabled",
                     "-X POST -H 'Host: rebound.example:" + std::to_string(d.usb()) + "'"),
              "403");
    EXPECT_EQ(d.code(d.wifi(), "/api/version"), "403") << "the gate was opened";
}

const Attack kAttacks[] = {
    {"UnreadPipelinedReplies", unread_pipeline}, {"UnfinishedBodies", unfinished_bodies},
    {"SlowHeadsOnEverySlot", slow_heads},        {"TokenGuessing", token_guessing},
    {"RefusedConnections", refused_connections}, {"CrossSiteRequests", cross_site},
};

void PrintTo(const Attack& attack, std::ostream* os) {
    *os << attack.name;
}

class WebServerAttack : public testing::TestWithParam<Attack> {};

TEST_P(WebServerAttack, TheDeviceKeepsServingTheUsbSideAndLosesNothing) {
    Device d;
    ASSERT_TRUE(d.up()) << d.log_text();
    // What the device stores, set before the attack.
    ASSERT_EQ(d.code(d.usb(), "/api/access?mode=key&key=4711", "-X POST"), "200");
    std::string stored = d.access_file();
    ASSERT_NE(stored.find("seal1:"), std::string::npos) << stored;

    GetParam().run(d);

    EXPECT_EQ(d.code(d.usb(), "/api/version"), "200");
    EXPECT_EQ(d.usb_body("/api/access"), "{\"mode\":\"key\",\"key_valid\":true}\n");
    // The right token still opens the Wi-Fi side, except to the peer that was guessing.
    bool guessed = std::string(GetParam().name) == "TokenGuessing";
    EXPECT_EQ(d.code(d.wifi(), "/api/version", "-H 'X-API-Token: 4711'"), guessed ? "429" : "200");
    EXPECT_EQ(d.access_file(), stored);
    // The heap never came near its end (a quarter of it left at the worst moment).
    size_t least = d.minimum_free_heap();
    size_t total = d.total_heap();
    ASSERT_GT(total, 0u) << d.log_text();
    EXPECT_GT(least, total / 4) << "least free " << least << " of " << total;
    EXPECT_EQ(d.log_text().find("out of memory"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Attacks, WebServerAttack, testing::ValuesIn(kAttacks),
                         [](const testing::TestParamInfo<Attack>& p) { return p.param.name; });

}  // namespace

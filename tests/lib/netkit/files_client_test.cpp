// Static files through the file-system adapter (fetched with curl) and the HTTP client against
// a real server (python's http.server), a scripted one (body until close, a redirect that is
// not followed) and the device's own server over its loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netkit/net_http.h>
#include <netkit/net_kit.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vemi/core/vemi_kernel.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "netkit_support.h"

namespace {

// Stored outside /www/; every traversal case checks that this text never shows up in a response.
constexpr char kSecret[] = "the access key";

// Built once and shared. The last field is sent as an extra header with each file, as the first
// curl check expects "Access-Control-Allow-Origin: *" in the reply.
const NetHttpServeOpts* www_opts() {
    static const NetHttpServeOpts opts = {MemoryFs::fs(), "/www/", nullptr,
                                          "Access-Control-Allow-Origin: *\r\n"};
    return &opts;
}

// Acts only on complete HTTP messages. /download serves app.js with changed options; every other
// path goes to the directory server rooted at /www/.
void files_handler(NetConn* c, NetEvent ev, void* ev_data) {
    if (ev != NetEventHttpMessage) return;
    auto* hm = static_cast<NetHttpMessage*>(ev_data);
    if (net_str_eq(hm->uri, "/download")) {
        // A copy, so the override below does not change the shared options used by the other
        // requests.
        NetHttpServeOpts opts = *www_opts();
        // With "*" every extension maps to application/octet-stream, which the /download check
        // expects instead of a script type.
        opts.mime_types = "*=application/octet-stream";
        opts.extra_headers = "Content-Disposition: attachment; filename=\"app.js\"\r\n";
        net_http_serve_file(c, hm, "/www/app.js", &opts);
    } else {
        net_http_serve_dir(c, hm, www_opts());
    }
}

// 2 MiB plus 7 bytes, i.e. 2097152 + 7 = 2097159, the size curl reports below; seeding mt19937
// with 3 makes the content the same on every run.
std::string big_file() {
    std::string data(2 * 1024 * 1024 + 7, '\0');
    std::mt19937 rng(3);
    for (char& ch : data) ch = char(rng());
    return data;
}

}  // namespace

TEST(NetHttpFiles, ServesFilesAndIndexNeverListsNeverLeavesTheRoot) {
    auto& files = MemoryFs::files();
    files.clear();
    files["/www/index.html"] = "<h1>PLIM</h1>";
    files["/www/app.js"] = "let x = 1;";
    files["/www/big.bin"] = big_file();
    files["/www/sub/x.txt"] = "x";
    files["/secret.txt"] = kSecret;
    files["/www-other/secret.txt"] = kSecret;
    std::string out_file = scratch_dir() + "/big.out";
    run_firmware(
        [&] {
            net_kit_reset();
            const uint8_t lo[4] = {127, 0, 0, 1};
            // The host-side port of the USB interface is read back from the listener below with
            // net_conn_host_port, not assumed.
            net_iface_set_port(NetIfaceUsb, 80, lo, 0);
            NetMgr* mgr = net_mgr_alloc();
            NetConn* l = net_http_listen(mgr, "http://0.0.0.0", files_handler, nullptr);
            ASSERT_NE(l, nullptr);
            uint16_t port = net_conn_host_port(l, NetIfaceUsb);
            std::string base = "http://127.0.0.1:" + std::to_string(port);

            // "/" serves index.html; Content-Length 13 is the length of "<h1>PLIM</h1>".
            std::string out = run_polling(mgr, "curl -s -i " + base + "/");
            EXPECT_NE(
                out.find(
                    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                    "Access-Control-Allow-Origin: *\r\nContent-Length: 13\r\n\r\n<h1>PLIM</h1>"),
                std::string::npos)
                << out;
            out = run_polling(mgr, "curl -s -i " + base + "/download");
            EXPECT_NE(
                out.find(
                    "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                    "filename=\"app.js\"\r\n"),
                std::string::npos)
                << out;
            // One curl run fetches both URLs, and -w prints after each, so "200 2097159" appears
            // twice with no separator; the first copy goes to out_file for a byte-by-byte check.
            out =
                run_polling(mgr, "curl -s -o " + out_file + " -w '%{http_code} %{size_download}' " +
                                     base + "/big.bin " + base + "/big.bin -o /dev/null");
            EXPECT_EQ(out, "200 2097159200 2097159") << "two big files on one connection";
            std::ifstream in(out_file, std::ios::binary);
            std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(got == files["/www/big.bin"]);
            // HEAD reports the length without a body: "let x = 1;" is 10 bytes.
            out = run_polling(mgr, "curl -s -I " + base + "/app.js");
            EXPECT_NE(out.find("Content-Length: 10\r\n"), std::string::npos) << out;
            // Files are served only for GET and HEAD here: a POST gets 405.
            out = run_polling(mgr,
                              "curl -s -o /dev/null -w '%{http_code}' -X POST " + base + "/app.js");
            EXPECT_EQ(out, "405");

            // Directories give 404 because they are never listed and /sub has no index; every
            // dot-dot path, plain or encoded (%2e, %2f, %5c), and %00 give 400.
            struct Case {
                const char* path;
                const char* status;
            } cases[] = {
                {"/sub/", "404"},
                {"/sub", "404"},
                {"/missing.txt", "404"},
                {"/../secret.txt", "400"},
                {"/%2e%2e/secret.txt", "400"},
                {"/sub/%2E%2E/%2e%2e/secret.txt", "400"},
                {"/..%2fsecret.txt", "400"},
                {"/%2e%2e%5csecret.txt", "400"},
                {"/..%5csecret.txt", "400"},
                {"/../www-other/secret.txt", "400"},
                {"/%00", "400"},
                {"/sub/..", "400"},
            };
            for (const Case& c : cases) {
                // --path-as-is makes curl send dot segments unchanged; -w appends a space and the
                // code, so the last three characters are the status.
                out = run_polling(
                    mgr, "curl -s --path-as-is -w ' %{http_code}' '" + base + c.path + "'");
                EXPECT_EQ(out.substr(out.size() - 3), c.status) << c.path;
                EXPECT_EQ(out.find(kSecret), std::string::npos) << c.path;
            }
            net_mgr_free(mgr);
        },
        real_clock());
}

namespace {

// Filled by client_handler from one connection's events; the polls wait on closed.
struct ClientLog {
    std::string request;  // what to send once connected
    std::vector<std::string> events;
    int status = 0;
    size_t content_length = 0;
    std::string body;
    bool stream = false;  // take over at the headers and count the body as raw data
    bool taken_over = false;
    size_t streamed = 0;
    bool closed = false;
    // Not written by the handler shown.
    NetAddr server_saw{};
};

// On connect, sends the request unless ev_data is set (a failed connect). Stream mode takes the
// body as raw reads after the headers; otherwise the whole message is kept and the connection
// closed.
void client_handler(NetConn* c, NetEvent ev, void* ev_data) {
    auto* log = static_cast<ClientLog*>(c->fn_data);
    switch (ev) {
        case NetEventConnect:
            log->events.push_back(ev_data ? "connect-failed" : "connect");
            if (!ev_data) net_conn_send(c, log->request.data(), log->request.size());
            break;
        case NetEventHttpHeaders: {
            auto* hm = static_cast<NetHttpMessage*>(ev_data);
            log->events.push_back("headers");
            log->status = hm->status;
            log->content_length = hm->content_length;
            if (log->stream) {
                // The header length is saved first; the header bytes are then removed from recv,
                // leaving only body bytes to count.
                size_t head = hm->head.len;
                // After detaching, further bytes arrive as NetEventRead, which is where the stream
                // mode counts them.
                net_http_detach(c);
                log->taken_over = true;
                net_buf_remove(&c->recv, 0, head);
                log->streamed += c->recv.len;
                // Setting len to 0 drops the counted bytes, so each read event sees only new data.
                c->recv.len = 0;
            }
            break;
        }
        case NetEventRead:
            if (log->taken_over) {
                log->streamed += c->recv.len;
                c->recv.len = 0;
            }
            break;
        case NetEventHttpMessage: {
            auto* hm = static_cast<NetHttpMessage*>(ev_data);
            log->events.push_back("message");
            log->body.assign(hm->body.ptr, hm->body.len);
            // Closing after the whole message sets closed, which every poll in these tests waits
            // for.
            c->close_now = true;
            break;
        }
        case NetEventError:
            log->events.push_back(std::string("error:") + static_cast<const char*>(ev_data));
            break;
        case NetEventClose:
            log->closed = true;
            break;
        default:
            break;
    }
}

// A one-shot server on a host thread: reads one request, answers with reply and closes.
class CannedServer {
   public:
    // Port 0 in the bind lets the kernel choose a free port, which getsockname reads back. The
    // thread accepts one client, reads until the blank line ending the headers or EOF, sends reply
    // and closes, so a body without a length ends at the close.
    explicit CannedServer(std::string reply) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("127.0.0.2");
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, reply] {
            int c = ::accept(fd_, nullptr, nullptr);
            char buf[4096];
            while (request_.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request_.append(buf, size_t(n));
            }
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    // join waits for the thread, which stays in accept until a client connects, so each test with
    // a CannedServer must connect to it.
    ~CannedServer() {
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    const std::string& request() const { return request_; }

   private:
    int fd_;
    uint16_t port_;
    std::thread thread_;
    std::string request_;
};

}  // namespace

TEST(NetHttpClient, GetsFromARealServerWholeOrStreamed) {
    std::string dir = scratch_dir() + "/site";
    std::filesystem::create_directories(dir);
    std::string doc(5000, 'd');
    std::ofstream(dir + "/doc.json") << doc;
    std::string big = big_file();
    std::ofstream(dir + "/bundle.tar", std::ios::binary)
        .write(big.data(), std::streamsize(big.size()));
    // Derived from the pid to lower the chance of two runs sharing a port; it lies from 20000 to
    // 39999.
    uint16_t port = uint16_t(20000 + ::getpid() % 20000);
    std::string pid_file = scratch_dir() + "/server.pid";
    // The shell writes its own pid, then exec puts python in its place under the same pid, so the
    // kill at the end reaches the server.
    HostCommand server("echo $$ > " + pid_file +
                       "; exec /usr/bin/python3 -m http.server --bind 127.0.0.2 -d " + dir + " " +
                       std::to_string(port) + " >/dev/null 2>&1");
    run_firmware(
        [&] {
            NetMgr* mgr = net_mgr_alloc();
            std::string url = "http://127.0.0.2:" + std::to_string(port);
            // The server takes a moment to come up: try until it answers.
            ClientLog whole;
            // Up to 100 attempts 100 ms apart, until a status is recorded; each attempt starts
            // from a fresh log.
            for (int attempt = 0; attempt < 100 && whole.status == 0; attempt++) {
                if (attempt) vemi_delay_ms(100);
                whole = ClientLog{};
                // An HTTP/1.0 request, so the server closes after the body and closed becomes
                // true.
                whole.request = "GET /doc.json HTTP/1.0\r\nHost: 127.0.0.2\r\nAccept: */*\r\n\r\n";
                net_http_connect(mgr, url.c_str(), client_handler, &whole);
                poll_until(mgr, [&] { return whole.closed; });
            }
            EXPECT_EQ(whole.events, (std::vector<std::string>{"connect", "headers", "message"}));
            EXPECT_EQ(whole.status, 200);
            EXPECT_EQ(whole.content_length, doc.size());
            EXPECT_TRUE(whole.body == doc);

            ClientLog streamed;
            streamed.stream = true;
            streamed.request = "GET /bundle.tar HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n";
            NetConn* c = net_http_connect(mgr, url.c_str(), client_handler, &streamed);
            // Outgoing connections get the Wi-Fi interface.
            EXPECT_EQ(c->iface, NetIfaceWifi) << "outgoing connections leave through Wi-Fi";
            poll_until(mgr, [&] { return streamed.closed; });
            // streamed counts only the body bytes, since the header bytes were removed before
            // counting, so it must equal both the announced length and the file's size.
            EXPECT_EQ(streamed.content_length, big.size());
            EXPECT_EQ(streamed.streamed, big.size());
            net_mgr_free(mgr);
        },
        real_clock());
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
}

TEST(NetHttpClient, BodyUntilCloseAndRedirectsAreNotFollowed) {
    // The reply has no Content-Length, so the body "moved away" runs until the server closes. The
    // 302 arrives as a status, and only one connect happens.
    CannedServer server("HTTP/1.0 302 Found\r\nLocation: /elsewhere\r\n\r\nmoved away");
    run_firmware(
        [&] {
            NetMgr* mgr = net_mgr_alloc();
            ClientLog log;
            log.request = "GET /directory.json HTTP/1.0\r\nHost: x\r\n\r\n";
            std::string url = "http://127.0.0.2:" + std::to_string(server.port());
            net_http_connect(mgr, url.c_str(), client_handler, &log);
            poll_until(mgr, [&] { return log.closed; });
            EXPECT_EQ(log.events, (std::vector<std::string>{"connect", "headers", "message"}));
            EXPECT_EQ(log.status, 302);
            EXPECT_EQ(log.body, "moved away");
            net_mgr_free(mgr);
        },
        real_clock());
    // Only the request's start is compared, since the server's copy holds the whole request.
    EXPECT_EQ(server.request().substr(0, 25), "GET /directory.json HTTP/");
}

// The cloud bridge and the BLE repeater reach the web server through the device's loopback.
TEST(NetHttpClient, TheDeviceServerOverItsOwnLoopback) {
    run_firmware(
        [] {
            NetMgr* mgr = net_mgr_alloc();
            // Static, so the lambda below needs no captures and can be passed as a plain callback.
            static NetAddr seen;
            static NetIface seen_iface;
            NetConn* l = net_http_listen(
                mgr, "http://0.0.0.0",
                [](NetConn* c, NetEvent ev, void*) {
                    if (ev != NetEventHttpMessage) return;
                    seen = c->remote;
                    seen_iface = c->iface;
                    net_http_reply(c, 200, "Content-Type: application/json\r\n",
                                   "{\"api_semver\":\"2.0.0\"}\n");
                },
                nullptr);
            ASSERT_NE(l, nullptr);
            ClientLog log;
            log.request = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            NetConn* c = net_http_connect(mgr, "http://127.0.0.1", client_handler, &log);
            poll_until(mgr, [&] { return log.closed; });
            EXPECT_EQ(log.events, (std::vector<std::string>{"connect", "headers", "message"}));
            EXPECT_EQ(log.body, "{\"api_semver\":\"2.0.0\"}\n");
            EXPECT_EQ(seen_iface, NetIfaceLoopback);
            EXPECT_EQ(seen.ip[0], 127);
            EXPECT_EQ(seen.ip[3], 1);
            (void)c;
            net_mgr_free(mgr);
        },
        real_clock());
}

namespace {

// A client that asks for a file and reads nothing of it: the reply stalls in the sockets.
int stalled_download(uint16_t port, const char* path) {
    // Connects to the host's loopback, sends a GET and never reads, so the reply fills the socket
    // buffers; returns the socket, or -1 when the connect fails.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: d\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

bool has_bytes(int fd) {
    char byte;
    // MSG_PEEK leaves the byte in place and MSG_DONTWAIT avoids blocking: true once any part of
    // the reply has arrived.
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

}  // namespace

// Files streamed at once are bounded: one asked for beyond the bound gets 503 with Retry-After
// (and the device keeps going); once a stream ends, files are served again.
TEST(NetHttpFiles, FilesBeyondTheStreamBoundAreBusy) {
    auto& files = MemoryFs::files();
    files.clear();
    // 64 MiB, so a stream that nobody reads cannot finish.
    files["/www/huge.bin"] = std::string(64u << 20, 'h');  // more than sockets hold
    files["/www/small.txt"] = "small";
    run_firmware(
        [&] {
            net_kit_reset();
            const uint8_t lo[4] = {127, 0, 0, 1};
            net_iface_set_port(NetIfaceUsb, 80, lo, 0);
            // Both interfaces listen on loopback; the stalled downloads alternate between them
            // (odd i on USB, even on Wi-Fi), so one bound covers both.
            net_iface_set_port(NetIfaceWifi, 80, lo, 0);
            NetMgr* mgr = net_mgr_alloc();
            NetConn* l = net_http_listen(mgr, "http://0.0.0.0", files_handler, nullptr);
            ASSERT_NE(l, nullptr);
            uint16_t usb = net_conn_host_port(l, NetIfaceUsb);
            uint16_t wifi = net_conn_host_port(l, NetIfaceWifi);
            ASSERT_NE(wifi, 0);
            std::vector<int> stalled;
            for (int i = 0; i < NET_HTTP_FILE_STREAMS; i++) {
                stalled.push_back(stalled_download(i % 2 ? usb : wifi, "/huge.bin"));
                ASSERT_GE(stalled.back(), 0);
            }
            // Every stalled client has received bytes once each stream has begun, so all stream
            // slots are in use.
            poll_until(mgr, [&] {
                for (int fd : stalled)
                    if (!has_bytes(fd)) return false;
                return true;
            });
            std::string base = "http://127.0.0.1:" + std::to_string(wifi);
            // rfind with position 0 checks that the reply starts with the 503 status line.
            std::string busy = run_polling(mgr, "curl -s -i --max-time 10 " + base + "/small.txt");
            EXPECT_EQ(busy.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << busy;
            EXPECT_NE(busy.find("\r\nRetry-After: 1\r\n"), std::string::npos) << busy;
            // A missing file still gets its 404 with the body "Not Found\n" while all stream slots
            // are taken.
            EXPECT_EQ(run_polling(
                          mgr, "curl -s --max-time 10 -w ' %{http_code}' " + base + "/missing.txt"),
                      "Not Found\n 404")
                << "a missing file is still missing";

            close(stalled.back());  // its stream ends with its connection
            stalled.pop_back();
            std::string again;
            // Retried up to 50 times, since the closed connection's slot may not be free yet on
            // the first attempt.
            for (int i = 0; i < 50 && again != "small 200"; i++)
                again = run_polling(
                    mgr, "curl -s --max-time 10 -w ' %{http_code}' " + base + "/small.txt");
            EXPECT_EQ(again, "small 200");
            for (int fd : stalled) close(fd);
            net_mgr_free(mgr);
        },
        real_clock());
}

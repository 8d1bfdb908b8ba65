// The device's HTTP API with curl, as a person uses it against a running plim-bar on the USB
// cable: CORS pre-flights, the device's web page and the folder it must never leave, the
// "access" and "version" endpoints, the version gate, unknown paths, refused requests, and many
// clients at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host_process.h"

namespace {

// A plim-bar with a fresh device-data folder, its USB web port on a free host port; ended
// (and its folder removed) when the test ends, pass or fail.
class Device {
   public:
    // The folder is named by the process id alone, so every Device of one test process uses the
    // same folder; this works because each test builds one Device at a time and the destructor
    // removes the folder.
    Device()
        : data_(std::filesystem::temp_directory_path() /
                ("web-device-" + std::to_string(getpid()))),
          port_(free_loopback_port()) {
        // Clearing first keeps files left under the same id from reaching this test, such as an
        // access.json still in key mode.
        std::filesystem::remove_all(data_);
        std::filesystem::create_directories(data_);
        std::vector<std::string> argv{PLIM_BAR_PATH, "--data", data_.string(), "--usb-listen",
                                      "127.0.0.1:" + std::to_string(port_)};
        // The arguments from usb_link_side_ports come last, after the data folder and the listen
        // address.
        for (std::string& arg : usb_link_side_ports()) argv.push_back(arg);
        // The console log is kept inside the data folder, so removing the folder at the end
        // removes the log too.
        process_ = std::make_unique<ServerProcess>(argv, port_, (data_ / "console.log").string());
    }
    ~Device() {
        // The process is ended before its folder is deleted, since its console log and card data
        // live in that folder.
        process_.reset();
        std::filesystem::remove_all(data_);
    }

    // Each test asserts this before its first request; the helpers below assume a server that
    // answers.
    bool up() const { return process_->up(); }
    uint16_t port() const { return port_; }
    const std::filesystem::path& data() const { return data_; }
    // curl against path on the USB port; what it printed (with -i: the head as well).
    std::string curl(const std::string& path, const std::string& args = "") const {
        // The URL is single-quoted for the shell, so "?" and "&" in a query reach curl unchanged.
        // path is appended as given and must begin with "/". args go before the URL, so they can
        // carry -X, -H, -i or -o.
        return run_command("curl -sS --max-time 20 " + args +
                           " 'http://127.0.0.1:" + std::to_string(port_) + path + "'");
    }
    // "<status> <body>" of a request, the body without its final line end.
    std::string status_and_body(const std::string& path, const std::string& args = "") const {
        // The write-out puts " <code>" after everything curl printed, so the last space splits
        // code from body. For example, body "{\"a\":1}\n" with code 200 prints "{\"a\":1}\n 200"
        // and becomes "200 {\"a\":1}".
        std::string out = curl(path, "-w ' %{http_code}' " + args);
        size_t space = out.rfind(' ');
        // Output with no space at all cannot be split and is returned as it is.
        if (space == std::string::npos) return out;
        std::string body = out.substr(0, space);
        // Only one final line end is removed; a body ending in several keeps the others.
        if (!body.empty() && body.back() == '\n') body.pop_back();
        // An empty body, as with "-o /dev/null", leaves the space: "200 ".
        return out.substr(space + 1) + " " + body;
    }

   private:
    std::filesystem::path data_;
    uint16_t port_;
    std::unique_ptr<ServerProcess> process_;
};

// Sends request on a fresh connection and reads until the device closes it (or 10 s pass).
std::string raw_exchange(uint16_t port, const std::string& request, bool* closed) {
    // A blocking socket: all waiting happens in the poll below. closed ends up true only when the
    // device closed the connection in order.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    *closed = false;
    // When no connection can be made, the reply is empty and closed stays false.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return reply;
    }
    // The whole text goes out in one send, pipelined requests included. MSG_NOSIGNAL keeps a
    // connection the device already closed from raising SIGPIPE in the test.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // The 10 s limit holds for each wait for more data, not for the exchange as a whole. A reply
    // is read until the device closes or stays silent for 10 s.
    while (poll(&p, 1, 10000) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // recv returning 0 is an orderly close and sets closed. An error leaves closed false, as
        // does a silent timeout that ends the loop.
        if (n <= 0) {
            *closed = n == 0;
            break;
        }
        reply.append(buf, size_t(n));
    }
    close(fd);
    return reply;
}

// The three lines are matched as one block, so a reply passes only with all three next to each
// other, in this order.
constexpr char kCors[] =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, PUT, DELETE\r\n"
    "Access-Control-Allow-Headers: *\r\n";

}  // namespace

TEST(WebServerDevice, PreflightAndTheDevicesOwnPage) {
    Device d;
    ASSERT_TRUE(d.up());
    std::string preflight = d.curl("/api/display/draw", "-i -X OPTIONS");
    // rfind from position 0 looks only at the very start, so this checks that the status line
    // opens the reply.
    EXPECT_EQ(preflight.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << preflight;
    EXPECT_NE(preflight.find(kCors), std::string::npos) << preflight;
    // The head ending right after a zero length shows the pre-flight has no body.
    EXPECT_NE(preflight.find("Content-Length: 0\r\n\r\n"), std::string::npos) << preflight;

    for (const char* path : {"/", "/index.html"}) {
        std::string page = d.curl(path, "-i");
        EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << path << "\n" << page;
        EXPECT_NE(page.find("Content-Type: text/html"), std::string::npos) << page;
        EXPECT_NE(page.find(kCors), std::string::npos) << page;
        EXPECT_NE(page.find("<title>PLIM Bar</title>"), std::string::npos) << page;
        EXPECT_NE(page.find("href=\"/api/version\""), std::string::npos) << page;
    }
    // A missing web file gets a plain "Not Found" body, not the JSON error the API uses.
    EXPECT_EQ(d.status_and_body("/missing.html"), "404 Not Found");
}

TEST(WebServerDevice, StaticPathsNeverLeaveTheWebFolder) {
    Device d;
    ASSERT_TRUE(d.up());
    // Settings of the server sit two folders up from its web files.
    ASSERT_EQ(d.status_and_body("/api/access?mode=key&key=s3cret", "-X POST"),
              "200 {\"result\":\"OK\"}");
    // Setting a key makes the server write access.json. Asserting the file exists means a 404
    // below comes from refusal, not from a missing file.
    ASSERT_TRUE(std::filesystem::exists(d.data() / "sd/ext/apps_data/web_server/access.json"));
    // Each path tries to climb out of the web folder or hide a "." or ".." segment. The forms are
    // lower- and upper-case percent-encoding, raw dots, an encoded backslash, an encoded NUL and
    // encoded slashes.
    for (const char* path : {"/%2e%2e/%2e%2e/apps_data/web_server/access.json",
                             "/../../apps_data/web_server/access.json", "/%2E%2E/www/index.html",
                             "/%2e/index.html", "/./index.html", "/www%5c..%5cindex.html",
                             "/index.html%00", "/..%2f..%2fapps_data%2fweb_server%2faccess.json"}) {
        // --path-as-is keeps curl from folding "." and ".." segments itself, so the server
        // receives each path exactly as listed.
        EXPECT_EQ(d.status_and_body(path, "--path-as-is"), "404 Not Found") << path;
    }
    // An ordinary path still works after the refusals; its body is thrown away, which leaves "200
    // ".
    EXPECT_EQ(d.status_and_body("/index.html", "-o /dev/null"), "200 ");
}

// The steps run in order on one device, and each expects the state the earlier ones left. A
// three-character key is refused and a four-character one accepted. A stored key stays valid when
// the mode goes back to disabled. Ten characters are still accepted.
TEST(WebServerDevice, AccessModesAsAPersonSetsThem) {
    Device d;
    ASSERT_TRUE(d.up());
    struct Step {
        const char* method;
        const char* query;
        const char* reply;
    } steps[] = {
        {"GET", "", "200 {\"mode\":\"disabled\",\"key_valid\":false}"},
        {"POST", "?mode=enabled", "200 {\"result\":\"OK\"}"},
        {"GET", "", "200 {\"mode\":\"enabled\",\"key_valid\":false}"},
        {"POST", "?mode=key", "400 {\"error\":\"Bad Request\"}"},
        {"POST", "?mode=key&key=abc", "400 {\"error\":\"Bad Request\"}"},
        {"POST", "?mode=key&key=abcd", "200 {\"result\":\"OK\"}"},
        {"GET", "", "200 {\"mode\":\"key\",\"key_valid\":true}"},
        {"POST", "?mode=disabled", "200 {\"result\":\"OK\"}"},
        {"GET", "", "200 {\"mode\":\"disabled\",\"key_valid\":true}"},
        {"POST", "?mode=enabled&key=0123456789", "200 {\"result\":\"OK\"}"},
        {"GET", "", "200 {\"mode\":\"enabled\",\"key_valid\":true}"},
        {"POST", "", "400 {\"error\":\"Bad Request\"}"},
        {"POST", "?mode=everyone", "400 {\"error\":\"Bad Request\"}"},
        {"DELETE", "", "400 {\"error\":\"Bad Request\"}"},  // not an access method
    };
    // Each step appends its query to /api/access and sends it with its method through -X.
    for (const Step& s : steps)
        EXPECT_EQ(
            d.status_and_body(std::string("/api/access") + s.query, std::string("-X ") + s.method),
            s.reply)
            << s.method << " " << s.query;
    // The key is on the card sealed, never as typed.
    std::string file =
        run_command("cat " + (d.data() / "sd/ext/apps_data/web_server/access.json").string());
    // The file must hold sealed text and not the last key as typed.
    EXPECT_NE(file.find("seal1:"), std::string::npos) << file;
    EXPECT_EQ(file.find("0123456789"), std::string::npos) << file;
}

TEST(WebServerDevice, TheVersionGate) {
    Device d;
    ASSERT_TRUE(d.up());
    // Major 2 passes with any minor, patch or pre-release part, and even alone. Any other major,
    // higher or lower, gets 405. A major part that is not a plain number gets 400, and so does the
    // empty value curl sends for "X-API-Sem-Ver;".
    struct Case {
        const char* header;  // curl's -H argument
        const char* reply;
    } cases[] = {
        {"X-API-Sem-Ver: 2.0.0", "200 {\"mode\":\"disabled\",\"key_valid\":false}"},
        {"X-API-Sem-Ver: 2.5.1", "200 {\"mode\":\"disabled\",\"key_valid\":false}"},
        {"X-API-Sem-Ver: 2.0.0-beta.1", "200 {\"mode\":\"disabled\",\"key_valid\":false}"},
        {"X-API-Sem-Ver: 2", "200 {\"mode\":\"disabled\",\"key_valid\":false}"},
        {"X-API-Sem-Ver: 3.0.0", "405 {\"error\":\"Incompatible API version\"}"},
        {"X-API-Sem-Ver: 258.0.0", "405 {\"error\":\"Incompatible API version\"}"},
        {"X-API-Sem-Ver: 10.0.0-rc.1", "405 {\"error\":\"Incompatible API version\"}"},
        {"X-API-Sem-Ver: 1.9", "405 {\"error\":\"Incompatible API version\"}"},
        {"X-API-Sem-Ver: x.1", "400 {\"error\":\"Bad Request\"}"},
        {"X-API-Sem-Ver: .2", "400 {\"error\":\"Bad Request\"}"},
        {"X-API-Sem-Ver: -2.0", "400 {\"error\":\"Bad Request\"}"},
        {"X-API-Sem-Ver;", "400 {\"error\":\"Bad Request\"}"},  // present but empty
    };
    // The header goes to curl in single quotes, so its spaces and the ";" form survive the shell;
    // the mode never changes, so every pass shows the disabled body.
    for (const Case& c : cases)
        EXPECT_EQ(d.status_and_body("/api/access", std::string("-H '") + c.header + "'"), c.reply)
            << c.header;
    // The version itself is always readable.
    EXPECT_EQ(d.status_and_body("/api/version", "-H 'X-API-Sem-Ver: 3.0.0'"),
              "200 {\"api_semver\":\"2.0.0\"}");
}

TEST(WebServerDevice, UnknownPathsAndRefusedRequests) {
    Device d;
    ASSERT_TRUE(d.up());
    EXPECT_EQ(d.status_and_body("/api/nothing"), "404 Not Found");  // falls to the web files
    EXPECT_EQ(d.status_and_body("/api/version/x"), "404 Not Found");
    // Other methods on an unknown API path get the JSON 400 instead of falling to the web files,
    // and so does PUT on the version endpoint.
    EXPECT_EQ(d.status_and_body("/api/nothing", "-X POST"), "400 {\"error\":\"Bad Request\"}");
    EXPECT_EQ(d.status_and_body("/api/version", "-X PUT"), "400 {\"error\":\"Bad Request\"}");
    // -i shows the head, where the CORS block must be followed at once by the JSON content type.
    std::string json = d.curl("/api/nothing", "-i -X POST");
    EXPECT_NE(json.find(std::string(kCors) + "Content-Type: application/json\r\n"),
              std::string::npos)
        << json;

    // A refused request ends its connection: what was pipelined behind it is never answered.
    bool closed = false;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(d.port()) + "\r\n";
    // The first request names an incompatible version. The second would be answered with
    // api_semver if the connection lived on after the refusal.
    std::string reply = raw_exchange(d.port(),
                                     "GET /api/access HTTP/1.1\r\n" + host +
                                         "X-API-Sem-Ver: 3.0.0\r\n\r\n"
                                         "GET /api/version HTTP/1.1\r\n" +
                                         host + "\r\n",
                                     &closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << reply;
    EXPECT_EQ(reply.find("api_semver"), std::string::npos) << reply;
    // closed comes only from an orderly close by the device, so a silent 10 s timeout fails here.
    EXPECT_TRUE(closed);
    // An accepted one keeps it open for the next.
    reply = raw_exchange(d.port(),
                         "GET /api/version HTTP/1.1\r\n" + host +
                             "\r\n"
                             "GET /api/version HTTP/1.1\r\n" +
                             host + "Connection: close\r\n\r\n",
                         &closed);
    // find and rfind differ only when "api_semver" occurs at least twice, meaning both replies
    // came. If it is absent, both are npos and the check fails too. The Connection: close on the
    // last request ends the exchange without the 10 s wait.
    EXPECT_NE(reply.find("api_semver"), reply.rfind("api_semver")) << reply;

    // A path too long to route is refused before its body is read, and ends the connection.
    reply = raw_exchange(d.port(),
                         "POST /api/" + std::string(600, 'a') +
                             " HTTP/1.1\r\nHost: d\r\nContent-Length: 5\r\n\r\nhello"
                             "GET /api/version HTTP/1.1\r\nHost: d\r\n\r\n",
                         &closed);
    // 600 letters after "/api/" are more than the router takes, and the answer is a 400.
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
    // The five body bytes and the GET behind them are never answered, and the device closes.
    EXPECT_EQ(reply.find("api_semver"), std::string::npos) << reply;
    EXPECT_TRUE(closed);
}

TEST(WebServerDevice, HttpAsItIsSpoken) {
    Device d;
    ASSERT_TRUE(d.up());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(d.port()) + "\r\n";
    // HEAD is tried on an API path and on a web file. The other cases are an absolute URL in the
    // request line, HTTP/2.0, a request line without a version, and a space before a header's
    // colon. Then come a header line with no name, an Expect of 200-ok, and tabs and spaces around
    // a header value.
    struct Case {
        std::string request;
        const char* status_line;
        bool body;  // a body follows the head
    } cases[] = {
        // HEAD is answered for what GET serves, without the body.
        {"HEAD /api/version HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK", false},
        {"HEAD /index.html HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK", false},
        {"GET http://127.0.0.1:" + std::to_string(d.port()) + "/api/version HTTP/1.1\r\n" + host +
             "\r\n",
         "HTTP/1.1 200 OK", true},
        {"GET /api/version HTTP/2.0\r\n" + host + "\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
         true},
        {"GET /api/version\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
        {"GET /api/version HTTP/1.1\r\nHost : x\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
        {"GET /api/version HTTP/1.1\r\n" + host + ": x\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
        {"POST /api/access?mode=key&key=abcd HTTP/1.1\r\n" + host +
             "Expect: 200-ok\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 417 Expectation Failed", true},
        // White space around a value is not part of it.
        {"GET /api/access HTTP/1.1\r\n" + host + "X-API-Sem-Ver: \t 3.0.0  \r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", true},
    };
    for (const Case& c : cases) {
        bool closed = false;
        // A closing GET with Connection: close follows each case on the same connection. The
        // exchange ends when the device closes, and the second reply marks where the first one
        // ended.
        std::string reply = raw_exchange(
            d.port(),
            c.request + "GET /api/version HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
            &closed);
        // Only the first reply's status line is compared.
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line) << c.request;
        size_t head_end = reply.find("\r\n\r\n");
        // Without a blank line no complete head came back, and the split below would mean nothing.
        ASSERT_NE(head_end, std::string::npos) << reply;
        // Everything after the first head: its body, if any, then the reply to the closing GET.
        std::string after = reply.substr(head_end + 4);
        if (!c.body) {
            // Nothing between this head and the next reply's, whatever Content-Length says.
            EXPECT_EQ(after.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.request << reply;
        }
    }
    // Carried out, the Expect case would have set key mode, so the unchanged disabled mode shows
    // the refused POST did nothing.
    EXPECT_EQ(d.status_and_body("/api/access"), "200 {\"mode\":\"disabled\",\"key_valid\":false}");
}

// Clients downloading one file at once all get it whole: readers share the file on the card.
TEST(WebServerDevice, ClientsDownloadingTheSameFileAtOnceAllGetIt) {
    Device d;
    ASSERT_TRUE(d.up());
    // One MiB (1048576 bytes), each byte depending on its position. Byte 0 is 0 and byte 1 is 131.
    // Byte 4096 is 1 because 4096·131 is a multiple of 256. So a chunk delivered at the wrong
    // offset cannot match.
    std::string bytes(1 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = char((i * 131 + i / 4096) & 0xff);
    // The file goes straight into the web folder on the host side of the card and is served as
    // /big.bin.
    std::filesystem::path file = d.data() / "sd/ext/apps_assets/web_server/www/big.bin";
    {
        // The stream is scoped so it is flushed and closed before any client asks for the file.
        std::ofstream out(file, std::ios::binary);
        out << bytes;
    }
    const int clients = 16;
    std::filesystem::path out = d.data() / "downloads";
    std::filesystem::create_directories(out);
    // --parallel-immediate makes curl open all 16 connections at once instead of waiting to reuse
    // one, and -w prints each transfer's status on its own line.
    std::string args = "--parallel --parallel-immediate --parallel-max " + std::to_string(clients) +
                       " -w '%{http_code}\\n'";
    const std::string url = "http://127.0.0.1:" + std::to_string(d.port()) + "/big.bin";
    // Each client writes to its own file in downloads, named by its index.
    for (int i = 0; i < clients; i++)
        args += " -o " + (out / std::to_string(i)).string() + " '" + url + "'";
    // All 16 transfers run in one curl process, bounded by 60 s.
    std::string codes = run_command("curl -sS --max-time 60 " + args);
    std::string expected;
    // Sixteen identical "200\n" lines, so the order of completion does not matter.
    for (int i = 0; i < clients; i++) expected += "200\n";
    EXPECT_EQ(codes, expected);
    for (int i = 0; i < clients; i++) {
        std::ifstream in(out / std::to_string(i), std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The whole file is compared; a failure reports only its size to keep the output short.
        EXPECT_TRUE(got == bytes) << "download " << i << " has " << got.size() << " bytes";
    }
}

// Many more clients than the USB side has connection slots: the ones beyond wait in the host's
// queue until a slot frees, and every one is answered; none is accepted only to be closed.
TEST(WebServerDevice, ClientsBeyondTheConnectionSlotsWaitAndAreAllAnswered) {
    Device d;
    ASSERT_TRUE(d.up());
    const int clients = 300;
    // Connection: close makes the device close after answering, and that close is what marks a
    // client done.
    const std::string request =
        "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.port()) +
        "\r\nConnection: close\r\n\r\n";
    // Per client: its socket, whether the request went out, whether it is finished, the errno that
    // ended it if any, and the bytes received.
    struct Client {
        int fd = -1;
        bool sent = false;
        bool done = false;
        int error = 0;
        std::string reply;
    };
    std::vector<Client> all(clients);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(d.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (Client& c : all) {
        // Non-blocking, so all 300 connects are under way before any is answered. EINPROGRESS is
        // the normal result for a connect still in progress.
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(c.fd, 0);
        int r = connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << strerror(errno);
    }
    // One deadline for the whole test; a client still waiting then counts as unfinished.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // left counts the clients not yet done.
    for (int left = clients; left > 0 && std::chrono::steady_clock::now() < until;) {
        std::vector<pollfd> fds;
        std::vector<Client*> of;
        for (Client& c : all) {
            if (c.done) continue;
            // Until its request is sent, a client waits to become writable, which is how a
            // finished connect shows; after that it waits for data.
            fds.push_back({c.fd, short(c.sent ? POLLIN : POLLOUT), 0});
            of.push_back(&c);
        }
        // A poll that times out or fails starts the next round, which checks the deadline again.
        if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
        for (size_t i = 0; i < fds.size(); i++) {
            Client& c = *of[i];
            if (!fds[i].revents) continue;
            if (!c.sent) {
                int error = 0;
                socklen_t len = sizeof error;
                // SO_ERROR reports how the connect ended. Only a clean connect followed by sending
                // the whole request in one call marks the client sent.
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
                if (error == 0 && send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                      ssize_t(request.size())) {
                    c.sent = true;
                    continue;
                }
                // The connect error comes first; otherwise the errno of the failed send is kept.
                // Either way the client is done.
                c.error = error ? error : errno;
            } else {
                char buf[4096];
                // Reply bytes keep the client waiting for more. 0 is the device's close and ends
                // the client without an error.
                ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                if (n > 0) {
                    c.reply.append(buf, size_t(n));
                    continue;
                }
                // A socket with nothing to read yet, or an interrupted call, is polled again.
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n < 0) c.error = errno;
            }
            c.done = true;
            left--;
        }
    }
    int answered = 0, reset = 0, unfinished = 0;
    for (Client& c : all) {
        if (!c.done) unfinished++;
        // ECONNRESET means a connection was taken and then dropped without an answer, which the
        // test forbids.
        if (c.error == ECONNRESET) reset++;
        // A client counts as answered only with a 200 status line and the version body.
        if (c.reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
            c.reply.find("api_semver") != std::string::npos)
            answered++;
        close(c.fd);
    }
    EXPECT_EQ(reset, 0);
    EXPECT_EQ(unfinished, 0);
    EXPECT_EQ(answered, clients);
}

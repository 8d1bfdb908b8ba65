// The web server on a test thread, with the storage service on a fresh card: the router's
// matching rules, the access gate on each interface, the access settings as stored on the card,
// and endpoints that take their connection over.

#include <gtest/gtest.h>
#include <netkit/net_ws.h>
#include <toolbox/secret_seal.h>
#include <vemi/core/event_flag.h>
#include <vemi/core/log.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http_api.h"
#include "http_token_guard.h"
#include "storage_service_run.h"
#include "web_server_i.h"
#include "web_server_support.h"

namespace {

// Reads the whole file as text; a file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_settings(const WebDevice& d, const std::string& json) {
    // data_file("") ends in a separator, so its parent is the data folder itself. For example,
    // ".../apps_data/web_server/" gives ".../apps_data/web_server", created with all its parents.
    std::filesystem::create_directories(d.data_file("").parent_path());
    // The stream is a temporary, so the file is complete and closed by the end of this statement.
    std::ofstream(d.data_file("access.json")) << json;
}

// Gives the text secret_seal makes for purpose and secret, as a stored key looks. A key sealed
// under another purpose is refused by the server, as a case below shows.
std::string sealed(const char* purpose, const std::string& secret) {
    VemiString* out = vemi_string_alloc();
    secret_seal(purpose, secret.data(), secret.size(), out);
    std::string text = vemi_string_get_cstr(out);
    vemi_string_free(out);
    return text;
}

// The status code and the body of a request, as "403 {...}".
std::string status_and_body(const WebDevice& d, NetIface iface, const std::string& path,
                            const std::string& args = "") {
    std::string out = d.curl(iface, path, "-w ' %{http_code}' " + args);
    size_t space = out.rfind(' ');
    if (space == std::string::npos) return out;
    std::string body = out.substr(0, space);
    while (!body.empty() && body.back() == '\n') body.pop_back();
    return out.substr(space + 1) + " " + body;
}

// The two answers most gate tests expect: refused, and the version body of a request let through.
constexpr char kForbidden[] = "403 {\"error\":\"Forbidden\"}";
constexpr char kVersion[] = "200 {\"api_semver\":\"2.0.0\"}";

std::string token(const std::string& t) {
    // The whole header is quoted for the shell, so an empty token still reaches curl as one
    // argument.
    return "-H " + shell_quote("X-API-Token: " + t);
}

// ---- The router ----

struct RouteLog {
    // One entry per handler call, as "<letter>:<sub-path>", with "+ctx" when the handler got a
    // context.
    std::vector<std::string> calls;
    // Contexts made by make_ctx and not yet freed.
    int contexts = 0;
};
// Handlers are plain functions with no pointer to the test, so they log through this. Each test
// sets it before the table is added.
RouteLog* route_log;

// Name tags the row in the log. A row built with Declines turns down only the sub-path "decline",
// returning false so the router offers the request to later rows.
template <char Name, bool Declines>
bool record(const char* path, NetConn*, NetHttpMessage*, void* context) {
    route_log->calls.push_back(std::string(1, Name) + ":" + path + (context ? "+ctx" : ""));
    return !(Declines && strcmp(path, "decline") == 0);
}

void* make_ctx() {
    // The counter shows when the router makes and frees a row's context; the byte itself is never
    // read.
    route_log->contexts++;
    return malloc(1);
}

void free_ctx(void* ctx) {
    route_log->contexts--;
    free(ctx);
}

// Row A takes "/api" for any method, with a context and with both a request and a header handler.
// B takes OPTIONS on "/api", and C takes GET on "/api/x". D has an empty prefix and the pattern
// "P?T", which matches PUT but not POST. Only A has a header handler.
const HttpHandler kRouteTable[] = {
    HTTP_HANDLER_CUSTOM("/api", "*", make_ctx, free_ctx, (record<'A', true>), (record<'a', true>)),
    HTTP_HANDLER_CUSTOM("/api", "OPTIONS", nullptr, nullptr, (record<'B', false>), nullptr),
    HTTP_HANDLER_CUSTOM("/api/x", "GET", nullptr, nullptr, (record<'C', false>), nullptr),
    HTTP_HANDLER_CUSTOM("", "P?T", nullptr, nullptr, (record<'D', false>), nullptr),
};

}  // namespace

// The prefix is a plain string prefix, stripped together with one following "/": "/api/version"
// gives "version", "/apix" gives "x". Rows are tried in table order, so C is never reached while A
// takes every method. A declined request goes on to the next matching row, B for OPTIONS; with
// none left, it is unhandled.
TEST(WebServerRouter, RowsAreOfferedInTableOrderByPrefixMethodAndSubPath) {
    run_firmware([] {
        RouteLog log;
        route_log = &log;
        HttpHandlersList_t list = {};
        http_handler_add_table(&list, kRouteTable, std::size(kRouteTable));
        // The context is made once, when the table is added, not per request.
        EXPECT_EQ(log.contexts, 1) << "only the row with ctx_alloc has a context";

        struct Case {
            const char* method;
            const char* path;
            bool headers_stage;
            bool handled;
            const char* calls;
        } cases[] = {
            {"GET", "/api/version", false, true, "A:version+ctx"},
            {"GET", "/api", false, true, "A:+ctx"},
            {"GET", "/apix", false, true, "A:x+ctx"},  // a plain prefix, no segment boundary
            {"GET", "/api/x/y", false, true, "A:x/y+ctx"},
            {"OPTIONS", "/api/decline", false, true, "A:decline+ctx B:decline"},
            {"GET", "/api/decline", false, false, "A:decline+ctx"},
            {"PUT", "/other", false, true, "D:other"},
            {"POST", "/other", false, false, ""},  // "P?T" is three letters
            {"GET", "/api/y", true, true, "a:y+ctx"},
            {"GET", "/api/decline", true, false, "a:decline+ctx"},
            {"PUT", "/other", true, false, ""},  // no header hook
        };
        // One zeroed connection serves every case; only the message's method is set.
        NetConn conn = {};
        for (const Case& c : cases) {
            log.calls.clear();
            NetHttpMessage hm = {};
            hm.method = net_str_from(c.method);
            // The header stage offers the request only to rows with a header handler, so D is not
            // asked and the PUT goes unhandled.
            bool handled = c.headers_stage ? http_handle_headers(c.path, &list, &conn, &hm)
                                           : http_handle_request(c.path, &list, &conn, &hm);
            std::string calls;
            for (const std::string& call : log.calls) calls += (calls.empty() ? "" : " ") + call;
            EXPECT_EQ(handled, c.handled) << c.method << " " << c.path;
            EXPECT_EQ(calls, c.calls) << c.method << " " << c.path;
        }
        // Freeing the list frees A's context, bringing the count back to 0, and empties the list.
        http_handler_list_free(&list);
        EXPECT_EQ(log.contexts, 0);
        EXPECT_EQ(list.head, nullptr);
    });
}

TEST(WebServerRouter, StaticPathsStayInTheirFolder) {
    struct Case {
        const char* path;
        bool safe;
    } cases[] = {
        {"/", true},        {"/index.html", true}, {"/a/b.css", true},
        {"/.hidden", true}, {"/a..b", true},       {"/..", false},
        {"/../x", false},   {"/a/../../x", false}, {"/./index.html", false},
        {"/a/.", false},    {"/a\\b", false},      {"//..//x", false},
    };
    // Names that start with a dot or hold ".." inside a segment are allowed. Any "." or ".."
    // segment makes a path unsafe, even one behind empty segments as in "//..//x", and so does any
    // backslash.
    for (const Case& c : cases) EXPECT_EQ(http_static_path_is_safe(c.path), c.safe) << c.path;
}

// ---- The gate ----

namespace {

// A client of the device's own loopback, as the cloud bridge and the BLE repeater are.
struct LoopbackClient {
    // status holds the reply's status code; done turns true once the connection has closed.
    int status = 0;
    bool done = false;
};

void loopback_client(NetConn* c, NetEvent ev, void* data) {
    // fn_data is the client pointer given to net_http_connect.
    auto* client = static_cast<LoopbackClient*>(c->fn_data);
    // The request goes out on a connect event that carries no data. The reply's status is kept and
    // the connection closed at once, and the close event ends the wait.
    if (ev == NetEventConnect && data == nullptr) {
        net_conn_printf(c, "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    } else if (ev == NetEventHttpMessage) {
        client->status = static_cast<NetHttpMessage*>(data)->status;
        c->close_now = true;
    } else if (ev == NetEventClose) {
        client->done = true;
    }
}

void set_key_mode(const WebDevice& d, const std::string& key) {
    // An ASSERT here returns only from this helper, and the calling test goes on. The request uses
    // USB because USB is let in whatever the mode.
    ASSERT_EQ(status_and_body(d, NetIfaceUsb, "/api/access?mode=key&key=" + key, "-X POST"),
              "200 {\"result\":\"OK\"}");
}

}  // namespace

TEST(WebServerGate, EachInterfaceByItsOwnRule) {
    with_web_device([](WebDevice& d) {
        // Access disabled (a new device): the USB cable and the device itself only.
        EXPECT_EQ(status_and_body(d, NetIfaceUsb, "/api/version"), kVersion);
        EXPECT_EQ(status_and_body(d, NetIfaceWifi, "/api/version"), kForbidden);
        LoopbackClient client;
        // The device's own loopback at its port 80 is let in while access is disabled, like the
        // USB cable.
        net_http_connect(d.mgr, "http://127.0.0.1:80", loopback_client, &client);
        poll_until(d.mgr, [&] { return client.done; });
        EXPECT_EQ(client.status, 200);

        // A Wi-Fi LAN on the USB network's addresses gets nothing for it.
        const uint8_t usb_lease[4] = {10, 0, 4, 21};
        // The host's Wi-Fi connections now come from an address among the USB link's leases, and
        // are still refused.
        net_iface_set_host_peer(NetIfaceWifi, usb_lease);
        EXPECT_EQ(status_and_body(d, NetIfaceWifi, "/api/version"), kForbidden);

        set_key_mode(d, "0123456789");  // the longest key there is
        EXPECT_EQ(status_and_body(d, NetIfaceWifi, "/api/version"), kForbidden);
        EXPECT_EQ(status_and_body(d, NetIfaceWifi, "/api/version", token("0123456789")), kVersion);
        // One digit short, one extra character, one digit wrong, and empty are all refused.
        for (const char* wrong : {"012345678", "0123456789X", "0123456780", ""})
            EXPECT_EQ(status_and_body(d, NetIfaceWifi, "/api/version", token(wrong)), kForbidden)
                << wrong;
        EXPECT_EQ(status_and_body(d, NetIfaceUsb, "/api/version"), kVersion);
        // Pre-flights pass the gate like everything else.
        EXPECT_EQ(status_and_body(d, NetIfaceWifi, "/api/version", "-X OPTIONS"), kForbidden);

        EXPECT_EQ(status_and_body(d, NetIfaceUsb, "/api/access?mode=enabled", "-X POST"),
                  "200 {\"result\":\"OK\"}");
        // Mode "enabled" lets Wi-Fi in with no token at all.
        EXPECT_EQ(status_and_body(d, NetIfaceWifi, "/api/version"), kVersion);
    });
}

TEST(WebServerGate, AWebSocketUpgradeCarriesTokenAndVersionInTheQuery) {
    with_web_device([](WebDevice& d) {
        set_key_mode(d, "0123456789");
        // A WebSocket upgrade with a fixed key. -o /dev/null and -w leave only the status code as
        // curl's output.
        std::string upgrade =
            "-H 'Connection: Upgrade' -H 'Upgrade: websocket' "
            "-H 'Sec-WebSocket-Version: 13' "
            "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' -o /dev/null "
            "-w '%{http_code}'";
        auto code = [&](const std::string& path, const std::string& more = "") {
            return d.curl(NetIfaceWifi, path, upgrade + " " + more);
        };
        // No stream endpoint answers yet: past the gate the path is simply unknown.
        EXPECT_EQ(code("/api/none?x-api-token=0123456789"), "404");
        // A wrong token in the query is refused, and the right one in a header does not count for
        // an upgrade.
        EXPECT_EQ(code("/api/none?x-api-token=0123456780"), "403");
        EXPECT_EQ(code("/api/none", token("0123456789")), "403") << "the header does not count";
        // The query's version follows the header's rules: another major gets 405, a pre-release of
        // major 2 passes, and a malformed value gets 400.
        EXPECT_EQ(code("/api/none?x-api-token=0123456789&x-api-sem-ver=10.0.0-rc.1"), "405");
        EXPECT_EQ(code("/api/none?x-api-token=0123456789&x-api-sem-ver=2.0.0-beta.1"), "404");
        EXPECT_EQ(code("/api/none?x-api-token=0123456789&x-api-sem-ver=x.1"), "400");
    });
}

TEST(WebServerGate, EveryPipelinedRequestPassesTheGateAndARefusalEndsTheConnection) {
    with_web_device([](WebDevice& d) {
        set_key_mode(d, "abcd");
        // Three pipelined requests on Wi-Fi in key mode; only the middle one lacks the token.
        RawClient client(d.port(NetIfaceWifi),
                         "GET /api/version HTTP/1.1\r\nHost: d\r\nX-API-Token: abcd\r\n\r\n"
                         "GET /api/version HTTP/1.1\r\nHost: d\r\n\r\n"
                         "GET /api/version HTTP/1.1\r\nHost: d\r\nX-API-Token: abcd\r\n\r\n");
        poll_until(d.mgr, [&] { return client.done(); });
        const std::string& r = client.reply();
        size_t first = r.find("HTTP/1.1 200 OK");
        size_t second = r.find("HTTP/1.1 403 Forbidden");
        ASSERT_NE(first, std::string::npos) << r;
        ASSERT_NE(second, std::string::npos) << r;
        EXPECT_LT(first, second);
        // Searching from just past the 403 finds no third status line, so the request behind the
        // refusal got no answer.
        EXPECT_EQ(r.find("HTTP/1.1", second + 1), std::string::npos) << "nothing after 403\n" << r;
        // RawClient reports whether the device closed the connection itself.
        EXPECT_TRUE(client.closed_by_server());
    });
}

namespace {

// The status line and the headers of a request sent as it is, on a fresh connection.
std::string raw_head(const WebDevice& d, NetIface iface, const std::string& request) {
    // Returns everything before the blank line that ends the head, or the whole reply when no
    // blank line came.
    RawClient client(d.port(iface), request);
    poll_until(d.mgr, [&] { return client.done(); });
    return client.reply().substr(0, client.reply().find("\r\n\r\n"));
}

std::string first_line(const std::string& text) {
    // The whole text when it holds no line end.
    return text.substr(0, text.find("\r\n"));
}

}  // namespace

TEST(WebServerGate, TrustByAddressHoldsOnlyForTheTrustedPeersOwnRequests) {
    with_web_device([](WebDevice& d) {
        // The Host a host-side client uses to reach the USB port.
        std::string usb_host = "127.0.0.1:" + std::to_string(d.port(NetIfaceUsb));
        // Let in: no Origin, no Host at all, the device's own origin, localhost on this port, the
        // link address, the device's host name, and Sec-Fetch-Site same-origin. Refused: any other
        // Origin, even another local port or "null"; a Host with another name, another port or
        // junk; and Sec-Fetch-Site cross-site or same-site.
        struct Case {
            const char* name;
            std::string headers;
            const char* disabled;  // the status line in mode "disabled"
        } cases[] = {
            {"curl, no origin", "Host: " + usb_host + "\r\n", "HTTP/1.1 200 OK"},
            {"no host at all", "", "HTTP/1.1 200 OK"},
            {"the device's own page",
             "Host: " + usb_host + "\r\nOrigin: http://" + usb_host + "\r\n", "HTTP/1.1 200 OK"},
            {"localhost on the host side",
             "Host: localhost:" + std::to_string(d.port(NetIfaceUsb)) + "\r\n", "HTTP/1.1 200 OK"},
            {"the device's address on the link", "Host: 10.0.4.20\r\n", "HTTP/1.1 200 OK"},
            {"the device's host name", "Host: ZEDODUZ.local\r\n", "HTTP/1.1 200 OK"},
            {"fetch metadata of its own",
             "Host: " + usb_host + "\r\nSec-Fetch-Site: same-origin\r\n", "HTTP/1.1 200 OK"},
            {"another site's page", "Host: " + usb_host + "\r\nOrigin: http://evil.example\r\n",
             "HTTP/1.1 403 Forbidden"},
            {"a page on another local port",
             "Host: " + usb_host + "\r\nOrigin: http://127.0.0.1:3000\r\n",
             "HTTP/1.1 403 Forbidden"},
            {"an opaque origin", "Host: " + usb_host + "\r\nOrigin: null\r\n",
             "HTTP/1.1 403 Forbidden"},
            {"a rebound name", "Host: evil.example:" + std::to_string(d.port(NetIfaceUsb)) + "\r\n",
             "HTTP/1.1 403 Forbidden"},
            {"another port on the host", "Host: 127.0.0.1:1\r\n", "HTTP/1.1 403 Forbidden"},
            {"a host with junk", "Host: 127.0.0.1:80x\r\n", "HTTP/1.1 403 Forbidden"},
            {"an image on another site", "Host: " + usb_host + "\r\nSec-Fetch-Site: cross-site\r\n",
             "HTTP/1.1 403 Forbidden"},
            {"a page of a sibling site", "Host: " + usb_host + "\r\nSec-Fetch-Site: same-site\r\n",
             "HTTP/1.1 403 Forbidden"},
        };
        // Asking for the mode the device already has changes nothing whoever is let through.
        for (const Case& c : cases) {
            std::string post = "POST /api/access?mode=disabled HTTP/1.1\r\n" + c.headers +
                               "Content-Length: 0\r\n\r\n";
            // Content-Length: 0 means the head completes each POST, and only its status line is
            // compared.
            EXPECT_EQ(first_line(raw_head(d, NetIfaceUsb, post)), c.disabled) << c.name;
        }
        // A page of another site cannot open the gate for the Wi-Fi network.
        EXPECT_EQ(
            first_line(raw_head(d, NetIfaceUsb,
                                "POST /api/access?mode=enabled HTTP/1.1\r\nHost: " + usb_host +
                                    "\r\nOrigin: http://evil.example\r\n"
                                    "Content-Length: 0\r\n\r\n")),
            "HTTP/1.1 403 Forbidden");
        // The refused POST left the mode disabled.
        EXPECT_EQ(status_and_body(d, NetIfaceUsb, "/api/access"),
                  "200 {\"mode\":\"disabled\",\"key_valid\":false}");

        // Judged as any client, a cross-site request with the token gets in, and its
        // pre-flight gets the CORS lines as before.
        set_key_mode(d, "abcd");
        // An Origin of a site other than the device's, sent over the USB port.
        std::string cross = "Host: " + usb_host + "\r\nOrigin: http://app.example\r\n";
        EXPECT_EQ(first_line(raw_head(
                      d, NetIfaceUsb,
                      "GET /api/version HTTP/1.1\r\n" + cross + "X-API-Token: abcd\r\n\r\n")),
                  "HTTP/1.1 200 OK");
        EXPECT_EQ(
            first_line(raw_head(d, NetIfaceUsb, "GET /api/version HTTP/1.1\r\n" + cross + "\r\n")),
            "HTTP/1.1 403 Forbidden");
        // The pre-flight carries no token, yet it is answered 200 with Allow-Headers "*", so the
        // token header is allowed on the request that follows.
        std::string preflight =
            raw_head(d, NetIfaceUsb,
                     "OPTIONS /api/version HTTP/1.1\r\n" + cross +
                         "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: "
                         "x-api-token\r\n\r\n");
        EXPECT_EQ(first_line(preflight), "HTTP/1.1 200 OK");
        EXPECT_NE(preflight.find("Access-Control-Allow-Headers: *"), std::string::npos)
            << preflight;
    });
}

TEST(WebServerGate, GuessedTokensAreAnsweredWith429ForAGrowingWhile) {
    with_web_device([](WebDevice& d) {
        set_key_mode(d, "4711");
        // Each try goes over Wi-Fi, where tokens are checked.
        auto get = [&](const char* t) {
            return status_and_body(d, NetIfaceWifi, "/api/version", token(t));
        };
        // The first FREE_TRIES - 1 wrong tokens are only refused.
        for (int i = 1; i < int(HTTP_TOKEN_GUARD_FREE_TRIES); i++)
            EXPECT_EQ(get("0000"), kForbidden) << i;
        // This is the FREE_TRIES-th wrong token, sent raw so its Retry-After can be read; that
        // header equals the first wait.
        std::string head = raw_head(
            d, NetIfaceWifi, "GET /api/version HTTP/1.1\r\nHost: d\r\nX-API-Token: 0001\r\n\r\n");
        EXPECT_EQ(first_line(head), "HTTP/1.1 429 Too Many Requests");
        EXPECT_NE(head.find("Retry-After: " + std::to_string(HTTP_TOKEN_GUARD_FIRST_WAIT_S)),
                  std::string::npos)
            << head;
        // While it waits, even the right token is not looked at; the USB side is not held up.
        EXPECT_EQ(get("4711"), "429 {\"error\":\"Too Many Requests\"}");
        // The USB request carries no token and is answered at once.
        EXPECT_EQ(status_and_body(d, NetIfaceUsb, "/api/version"), kVersion);
        // One line for the run, with the peer and the count, never the tokens.
        const std::string& log = firmware_log();
        // The number in the line is FREE_TRIES, every wrong token of the run, and neither wrong
        // token appears anywhere in the log.
        EXPECT_NE(log.find(std::to_string(HTTP_TOKEN_GUARD_FREE_TRIES) + " wrong API tokens from"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("0001"), std::string::npos) << log;
        EXPECT_EQ(log.find("0000"), std::string::npos) << log;
    });
}

TEST(WebServerTokenGuard, WaitsDoubleWithEachRunUpToTheLongestAndTheRightTokenForgives) {
    run_firmware([] {
        HttpTokenGuard* guard = http_token_guard_alloc();
        const uint8_t a[4] = {192, 168, 1, 50};
        const uint8_t b[4] = {192, 168, 1, 51};
        // Near the tick's wrap, so that the arithmetic has to survive it.
        uint32_t now = 0xFFFFF000u;
        uint32_t expected = HTTP_TOKEN_GUARD_FIRST_WAIT_S;
        // Each run is FREE_TRIES - 1 wrong tokens with no wait, then one that returns the run's
        // wait. That wait doubles from FIRST_WAIT_S up to LONGEST_WAIT_S, and the test expects
        // twelve runs to reach the cap.
        for (int run = 0; run < 12; run++) {
            for (uint32_t i = 1; i < HTTP_TOKEN_GUARD_FREE_TRIES; i++)
                ASSERT_EQ(http_token_guard_failed(guard, a, now), 0u) << run;
            ASSERT_EQ(http_token_guard_failed(guard, a, now), expected) << run;
            EXPECT_EQ(http_token_guard_wait_s(guard, a, now), expected);
            // With 1500 ms left, the wait reads 2 s, not 1.
            EXPECT_EQ(http_token_guard_wait_s(guard, a, now + expected * 1000 - 1500), 2u);
            EXPECT_EQ(http_token_guard_wait_s(guard, b, now), 0u) << "peers are apart";
            // Exactly when the wait ends it reads 0, and the next run starts from there.
            now += expected * 1000;
            EXPECT_EQ(http_token_guard_wait_s(guard, a, now), 0u);
            expected = std::min(expected * 2, uint32_t(HTTP_TOKEN_GUARD_LONGEST_WAIT_S));
        }
        EXPECT_EQ(expected, uint32_t(HTTP_TOKEN_GUARD_LONGEST_WAIT_S));

        // The right token forgives the peer whole.
        http_token_guard_passed(guard, a);
        // After the right token, the peer again gets FREE_TRIES - 1 free tries and then the first
        // wait, not the doubled one.
        for (uint32_t i = 1; i < HTTP_TOKEN_GUARD_FREE_TRIES; i++)
            EXPECT_EQ(http_token_guard_failed(guard, a, now), 0u);
        EXPECT_EQ(http_token_guard_failed(guard, a, now), uint32_t(HTTP_TOKEN_GUARD_FIRST_WAIT_S));

        // So does a long quiet after the last wrong token.
        for (int run = 0; run < 3; run++)
            for (uint32_t i = 0; i < HTTP_TOKEN_GUARD_FREE_TRIES; i++)
                http_token_guard_failed(guard, b, now);
        // Peer b has three full runs behind it; after FORGET_S seconds without a wrong token, it
        // also starts over at the first wait.
        now += HTTP_TOKEN_GUARD_FORGET_S * 1000;
        for (uint32_t i = 1; i < HTTP_TOKEN_GUARD_FREE_TRIES; i++)
            EXPECT_EQ(http_token_guard_failed(guard, b, now), 0u);
        EXPECT_EQ(http_token_guard_failed(guard, b, now), uint32_t(HTTP_TOKEN_GUARD_FIRST_WAIT_S));
        http_token_guard_free(guard);
    });
}

TEST(WebServerTokenGuard, ANewPeerNeverFreesOneThatIsWaiting) {
    run_firmware([] {
        HttpTokenGuard* guard = http_token_guard_alloc();
        const uint8_t waiting[4] = {10, 1, 0, 1};
        // At 1000 ms the waiting peer uses all its free tries, and its first wait begins.
        for (uint32_t i = 0; i < HTTP_TOKEN_GUARD_FREE_TRIES; i++)
            http_token_guard_failed(guard, waiting, 1000);
        // Many more peers than the table holds, each with one wrong token, later on.
        for (uint32_t n = 0; n < 4 * HTTP_TOKEN_GUARD_PEERS; n++) {
            // Each n gives a different 10.2.x.y address from its two low bytes, each with one
            // wrong token at 2000 + n ms.
            const uint8_t other[4] = {10, 2, uint8_t(n >> 8), uint8_t(n)};
            http_token_guard_failed(guard, other, 2000 + n);
        }
        // At 3000 ms, 2 s after its wait began, the waiting peer still has FIRST_WAIT_S - 2 left,
        // so it kept its entry while the others filled the table.
        EXPECT_EQ(http_token_guard_wait_s(guard, waiting, 3000), HTTP_TOKEN_GUARD_FIRST_WAIT_S - 2);
        http_token_guard_free(guard);
    });
}

// ---- The access settings on the card ----

TEST(WebServerAccess, StoredSettingsAreReadAtStartAndFailClosed) {
    // Each case boots a fresh device with its file written before the server reads its settings.
    // access_mode 1 reads as enabled and 2 as key. Key mode needs a valid key of four or more
    // characters, or it falls back to disabled. A mode out of range is also disabled but keeps a
    // valid key, and an older file's plain key is still read.
    struct Case {
        const char* name;
        std::function<std::string()> file;  // nullptr: no file
        const char* access;                 // GET /api/access
        const char* wifi_with_token;        // GET /api/version on Wi-Fi with X-API-Token: abcd
    } cases[] = {
        {"sealed key",
         [] { return "{\"access_mode\":2,\"access_key\":\"" + sealed("api.key", "abcd") + "\"}"; },
         "{\"mode\":\"key\",\"key_valid\":true}", kVersion},
        {"plain key of an older file",
         [] { return std::string("{\"access_mode\":2,\"access_key\":\"abcd\"}"); },
         "{\"mode\":\"key\",\"key_valid\":true}", kVersion},
        {"mode out of range",
         [] { return "{\"access_mode\":7,\"access_key\":\"" + sealed("api.key", "abcd") + "\"}"; },
         "{\"mode\":\"disabled\",\"key_valid\":true}", kForbidden},
        // "enabled" needs no key: it holds across a boot as it was set.
        {"enabled without a key", [] { return std::string("{\"access_mode\":1}"); },
         "{\"mode\":\"enabled\",\"key_valid\":false}", kVersion},
        {"key mode without a key", [] { return std::string("{\"access_mode\":2}"); },
         "{\"mode\":\"disabled\",\"key_valid\":false}", kForbidden},
        // A value with the seal's prefix that does not open is no key at all, never a
        // plain-text key equal to its own text.
        {"damaged seal",
         [] {
             std::string seal = sealed("api.key", "abcd");
             // Sets the third character from the end to 'B' if it was 'A' and to 'A' otherwise, so
             // the seal always differs in exactly one place.
             seal[seal.size() - 3] = seal[seal.size() - 3] == 'A' ? 'B' : 'A';
             return "{\"access_mode\":2,\"access_key\":\"" + seal + "\"}";
         },
         "{\"mode\":\"disabled\",\"key_valid\":false}", kForbidden},
        {"seal prefix alone",
         [] { return std::string("{\"access_mode\":2,\"access_key\":\"seal1:ab\"}"); },
         "{\"mode\":\"disabled\",\"key_valid\":false}", kForbidden},
        {"plain key with a space",
         [] { return std::string("{\"access_mode\":2,\"access_key\":\"ab d\"}"); },
         "{\"mode\":\"disabled\",\"key_valid\":false}", kForbidden},
        {"enabled with a key",
         [] { return "{\"access_mode\":1,\"access_key\":\"" + sealed("api.key", "zzzz") + "\"}"; },
         "{\"mode\":\"enabled\",\"key_valid\":true}", kVersion},
        {"key too short", [] { return std::string("{\"access_mode\":2,\"access_key\":\"abc\"}"); },
         "{\"mode\":\"disabled\",\"key_valid\":false}", kForbidden},
        {"key sealed for something else",
         [] { return "{\"access_mode\":2,\"access_key\":\"" + sealed("wifi.psk", "abcd") + "\"}"; },
         "{\"mode\":\"disabled\",\"key_valid\":false}", kForbidden},
        {"not JSON", [] { return std::string("{\"access_mode\":2,"); },
         "{\"mode\":\"disabled\",\"key_valid\":false}", kForbidden},
        {"no file", nullptr, "{\"mode\":\"disabled\",\"key_valid\":false}", kForbidden},
    };
    for (const Case& c : cases) {
        // Failures inside the device run are labelled with the case's name.
        SCOPED_TRACE(c.name);
        with_web_device(
            [&](WebDevice& d) {
                EXPECT_EQ(status_and_body(d, NetIfaceUsb, "/api/access"),
                          std::string("200 ") + c.access);
                EXPECT_EQ(status_and_body(d, NetIfaceWifi, "/api/version", token("abcd")),
                          c.wifi_with_token);
            },
            [&](WebDevice& d) {
                // A case without a file writes nothing at all.
                if (c.file) write_settings(d, c.file());
            });
    }
}

TEST(WebServerAccess, TheKeyIsStoredSealedAndAPlainKeyGoesAtTheNextSave) {
    with_web_device(
        [](WebDevice& d) {
            // The save rewrites the file, replacing the older file's plain "abcd", written before
            // the listen, with a sealed key.
            EXPECT_EQ(status_and_body(d, NetIfaceUsb, "/api/access?mode=enabled", "-X POST"),
                      "200 {\"result\":\"OK\"}");
            std::string file = read_file(d.data_file("access.json"));
            EXPECT_EQ(file.find("abcd"), std::string::npos) << file;
            // The tab after the colon is part of how the server lays out the file.
            EXPECT_NE(file.find("\"access_key\":\t\"seal1:"), std::string::npos)
                << "sealed in place" << file;

            set_key_mode(d, "n3w-k3y");
            file = read_file(d.data_file("access.json"));
            EXPECT_EQ(file.find("n3w-k3y"), std::string::npos) << file;
            // access_mode 2 is key mode, and the Wi-Fi check shows the saved key is the one now in
            // use.
            EXPECT_NE(file.find("\"access_mode\":\t2"), std::string::npos) << file;
            EXPECT_EQ(status_and_body(d, NetIfaceWifi, "/api/version", token("n3w-k3y")), kVersion);
        },
        [](WebDevice& d) { write_settings(d, "{\"access_mode\":2,\"access_key\":\"abcd\"}"); });
}

TEST(WebServerAccess, RequestsThatCannotBeStoredAreRefused) {
    with_web_device([](WebDevice& d) {
        set_key_mode(d, "abcd");
        // Refused: no mode, unknown modes, key mode with no key, and keys of three or eleven
        // characters, even for "enabled". Also refused: an empty key, a key starting with "+", and
        // keys that decode to a space, CR, LF, DEL or non-ASCII bytes. Broken or cut-off percent
        // escapes are refused too.
        for (const char* query :
             {"", "?key=wxyz", "?mode=open", "?mode=key", "?mode=key&key=abc",
              "?mode=key&key=01234567890", "?mode=enabled&key=01234567890", "?mode=disabled&key=",
              // Keys no header could carry back, and keys that do not decode.
              "?mode=key&key=+abcd", "?mode=key&key=ab%20cd", "?mode=key&key=abcd%0D",
              "?mode=key&key=abc%0A", "?mode=key&key=ab%7Fcd", "?mode=key&key=%C3%A9t%C3%A9",
              "?mode=key&key=%zzabcd", "?mode=enabled&key=%zz", "?mode=key&key=abcd%"})
            EXPECT_EQ(
                status_and_body(d, NetIfaceUsb, std::string("/api/access") + query, "-X POST"),
                "400 {\"error\":\"Bad Request\"}")
                << query;
        // Nothing changed.
        EXPECT_EQ(status_and_body(d, NetIfaceUsb, "/api/access"),
                  "200 {\"mode\":\"key\",\"key_valid\":true}");
        // The stored key still opens Wi-Fi.
        EXPECT_EQ(status_and_body(d, NetIfaceWifi, "/api/version", token("abcd")), kVersion);
    });
}

namespace {

struct Holder {
    // Carries kHolding from the holder thread and kRelease back to it.
    VemiEventFlag* flags;
};

constexpr uint32_t kHolding = 1;
constexpr uint32_t kRelease = 2;

// Another client of the storage service that holds the settings file open until told.
int32_t hold_file(void* context) {
    // Runs on its own thread under appid "other", so it names the file by its full card path. It
    // signals kHolding only once the file is open, and frees it only after kRelease.
    auto* h = static_cast<Holder*>(context);
    auto* storage = static_cast<Storage*>(vemi_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    EXPECT_TRUE(storage_file_open(file, "/ext/apps_data/web_server/access.json", FSAM_READ,
                                  FSOM_OPEN_EXISTING));
    vemi_event_flag_set(h->flags, kHolding);
    vemi_event_flag_wait(h->flags, kRelease, VemiFlagWaitAny, VemiWaitForever);
    storage_file_free(file);
    vemi_record_close(RECORD_STORAGE);
    return 0;
}

}  // namespace

TEST(WebServerAccess, ASaveThatFailsAnswers500AtOnceAndKeepsWhatIsStored) {
    with_web_device([](WebDevice& d) {
        // Setting a key first creates the file the holder opens with FSOM_OPEN_EXISTING.
        set_key_mode(d, "abcd");
        std::string before = read_file(d.data_file("access.json"));
        Holder holder{vemi_event_flag_alloc()};
        VemiThread* thread = vemi_thread_alloc_ex("holder", 4096, hold_file, &holder);
        vemi_thread_set_appid(thread, "other");
        vemi_thread_start(thread);
        // The POST below is sent only once the file is surely held open.
        vemi_event_flag_wait(holder.flags, kHolding, VemiFlagWaitAny, VemiWaitForever);

        // The server does not wait for the other client: it answers, and nothing changed.
        EXPECT_EQ(status_and_body(d, NetIfaceUsb, "/api/access?mode=enabled", "-X POST"),
                  "500 {\"error\":\"Failed to save access settings\"}");
        EXPECT_EQ(status_and_body(d, NetIfaceUsb, "/api/access"),
                  "200 {\"mode\":\"key\",\"key_valid\":true}");
        // Wi-Fi without a token is still refused, so the mode in use did not turn to "enabled"
        // either.
        EXPECT_EQ(status_and_body(d, NetIfaceWifi, "/api/version"), kForbidden);

        // Released and joined before the flags are freed, because the holder waits on them.
        vemi_event_flag_set(holder.flags, kRelease);
        vemi_thread_join(thread);
        vemi_thread_free(thread);
        vemi_event_flag_free(holder.flags);
        // The file is byte for byte what it was before the failed save.
        EXPECT_EQ(read_file(d.data_file("access.json")), before);
    });
}

TEST(WebServerAccess, TheDebugLogShowsNoTokenAndNoNewKey) {
    with_web_device([](WebDevice& d) {
        // Debug level makes the server log each request and its query; it goes back to info after
        // the last request.
        vemi_log_set_level(VemiLogLevelDebug);
        set_key_mode(d, "s3cr3t-k");
        d.curl(NetIfaceWifi, "/api/version?x-api-token=t0k3n-v&a=1", "-o /dev/null");
        vemi_log_set_level(VemiLogLevelInfo);
        const std::string& log = firmware_log();
        // The key and x-api-token values show as "***", while other parameters, such as a=1, stay
        // as sent.
        EXPECT_NE(log.find("Query mode=key&key=***"), std::string::npos) << log;
        EXPECT_NE(log.find("Query x-api-token=***&a=1"), std::string::npos) << log;
        EXPECT_NE(log.find("GET /api/version"), std::string::npos) << log;
        EXPECT_EQ(log.find("s3cr3t-k"), std::string::npos) << log;
        EXPECT_EQ(log.find("t0k3n-v"), std::string::npos) << log;
    });
}

// ---- Endpoints that take their connection over ----

namespace {

// conn_id is the connection an answer is posted to, and expected is the body length from
// Content-Length. body holds the bytes read so far, and closes counts the on_close calls of both
// endpoints together.
struct TakeOver {
    uint64_t conn_id = 0;
    size_t expected = 0;
    std::string body;
    int closes = 0;
};
// Set by the test before the device starts, since the hooks get no pointer to it.
TakeOver* take_over;

int32_t post_result(void* context) {
    // Another thread answers through the server's manager, as a service would.
    auto* t = static_cast<TakeOver*>(context);
    std::string text = "got:" + t->body;
    // The text is sent to the connection by its id; the server's manager then hands it to that
    // connection's on_wakeup hook, upload_wakeup.
    net_mgr_wakeup(web_srv_get_mgr(), t->conn_id, text.data(), text.size());
    return 0;
}

void upload_data(NetConn* conn, NetBuf* recv) {
    // Bytes are removed from the buffer once copied, so none are seen twice.
    take_over->body.append(reinterpret_cast<char*>(recv->data), recv->len);
    net_buf_remove(recv, 0, recv->len);
    // Nothing is answered until the whole body is in.
    if (take_over->body.size() < take_over->expected) return;
    // The worker is joined here, so upload_data returns only after the answer is posted; the reply
    // goes out when the manager handles the wakeup.
    VemiThread* worker = vemi_thread_alloc_ex("worker", 4096, post_result, take_over);
    vemi_thread_start(worker);
    vemi_thread_join(worker);
    vemi_thread_free(worker);
    (void)conn;
}

void upload_wakeup(NetConn* conn, const void* data, size_t len) {
    // %.*s with the length prints the data without needing a terminating NUL.
    net_conn_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n%.*s", len, int(len),
                    static_cast<const char*>(data));
    // The connection closes once the reply is sent, which reaches upload_close.
    conn->close_after_send = true;
}

void upload_close(NetConn* conn) {
    // Counts the close, then clears the hooks so nothing left on the connection points at this
    // endpoint.
    take_over->closes++;
    *http_connection_context(conn) = ConnectionContext{};
}

bool upload_headers(const char* path, NetConn* conn, NetHttpMessage* hm, void*) {
    // Only the exact prefix path is taken; any longer path under the same prefix is declined.
    if (path[0]) return false;
    ConnectionContext* ctx = http_connection_context(conn);
    ctx->raw.on_data = upload_data;
    ctx->on_wakeup = upload_wakeup;
    ctx->on_close = upload_close;
    take_over->conn_id = conn->id;
    take_over->expected = hm->content_length;
    // The head's length is saved before the connection leaves the HTTP layer. Exactly that many
    // bytes are then dropped, so only body bytes remain.
    size_t head = hm->head.len;
    net_http_detach(conn);
    net_buf_remove(&conn->recv, 0, head);
    // Body bytes that arrived with the head are already in the buffer, so they are handed over
    // now.
    if (conn->recv.len) upload_data(conn, &conn->recv);
    return true;
}

void ws_message(NetConn* conn, NetWsMessage* message) {
    // Echoes text messages with "echo:" in front; other opcodes get no reply.
    std::string reply = "echo:" + std::string(message->data.ptr, message->data.len);
    if (message->op == NetWsOpText) net_ws_send(conn, NetWsOpText, reply.data(), reply.size());
}

void ws_open(NetConn* conn) {
    // This greeting is the first line the Python client prints.
    net_ws_send(conn, NetWsOpText, "hello", 5);
}

bool ws_request(const char* path, NetConn* conn, NetHttpMessage* hm, void*) {
    if (path[0]) return false;
    ConnectionContext* ctx = http_connection_context(conn);
    ctx->ws.on_open = ws_open;
    ctx->ws.on_message = ws_message;
    ctx->on_close = upload_close;
    // A failed upgrade clears the hooks, and the request still counts as handled, so no later row
    // is tried.
    if (!net_ws_upgrade(conn, hm, nullptr)) *ctx = ConnectionContext{};
    return true;
}

// /upload has only a header handler, so its body is read raw after the head; /stream has only a
// request handler.
const HttpHandler kTakeOverTable[] = {
    HTTP_HANDLER_CUSTOM("/upload", "POST", nullptr, nullptr, nullptr, upload_headers),
    HTTP_HANDLER_CUSTOM("/stream", "GET", nullptr, nullptr, ws_request, nullptr),
};

// A Python client using the websocket module prints the greeting, sends "ping", prints the echo
// and closes, each step within 5 s.
constexpr char kWsClient[] = R"(
import sys, websocket
ws = websocket.create_connection(sys.argv[1], timeout=5)
print(ws.recv())
ws.send("ping")
print(ws.recv())
ws.close()
)";

}  // namespace

TEST(WebServerConnections, AnEndpointTakesItsConnectionOver) {
    // take_over is set before the device starts, since the hooks read it.
    TakeOver t;
    take_over = &t;
    // The test's own root list is filled in before_listen and passed as root, so the server routes
    // these two rows. with_web_device leaves freeing the list to this test.
    HttpHandlersList_t root = {};
    with_web_device(
        [&](WebDevice& d) {
            // A streamed body read raw, then an answer posted from another thread.
            EXPECT_EQ(d.curl(NetIfaceUsb, "/upload", "--data-binary 'twelve bytes'"),
                      "got:twelve bytes");
            // "twelve bytes" is 12 bytes, the Content-Length, so the answer came only after the
            // whole body. The wait lets the close after that reply reach upload_close.
            poll_until(d.mgr, [&] { return t.closes == 1; });

            std::string script = scratch_dir() + "/ws_client.py";
            std::ofstream(script) << kWsClient;
            std::string url = "ws://127.0.0.1:" + std::to_string(d.port(NetIfaceUsb)) + "/stream";
            // run_polling keeps the server's manager running while the script talks to it.
            EXPECT_EQ(run_polling(d.mgr, "/usr/bin/python3 " + script + " " + url),
                      "hello\necho:ping\n");
            poll_until(d.mgr, [&] { return t.closes == 2; });
            // Freed here, inside the firmware run, since with_web_device does not free a caller's
            // root.
            http_handler_list_free(&root);
        },
        [&](WebDevice&) {
            http_handler_add_table(&root, kTakeOverTable, std::size(kTakeOverTable));
        },
        &root);
}

// A web file that a writer holds open is busy, not missing: 503 with Retry-After, and the
// file again once the writer is done. Readers never stand in each other's way.
TEST(WebServerFiles, AFileBeingWrittenIsBusyNotMissing) {
    with_web_device([](WebDevice& d) {
        std::filesystem::path www = d.data / "sd/ext/apps_assets/web_server/www";
        std::filesystem::create_directories(www);
        // Written straight to the host folder behind the card, before any storage client opens it.
        std::ofstream(www / "note.txt") << "note";
        vemi::RecordGuard<Storage> storage{RECORD_STORAGE};
        File* held = storage_file_alloc(storage);

        ASSERT_TRUE(storage_file_open(held, "/ext/apps_assets/web_server/www/note.txt", FSAM_READ,
                                      FSOM_OPEN_EXISTING));
        // Another reader holding the file does not keep it from the server.
        EXPECT_EQ(status_and_body(d, NetIfaceUsb, "/note.txt"), "200 note");
        storage_file_close(held);

        // A read-write open for appending is what makes the file busy.
        ASSERT_TRUE(storage_file_open(held, "/ext/apps_assets/web_server/www/note.txt",
                                      FSAM_READ_WRITE, FSOM_OPEN_APPEND));
        std::string busy = d.curl(NetIfaceUsb, "/note.txt", "-i");
        EXPECT_EQ(busy.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << busy;
        EXPECT_NE(busy.find("\r\nRetry-After: 1\r\n"), std::string::npos) << busy;
        // A missing file is still a 404 while another file is busy.
        EXPECT_EQ(status_and_body(d, NetIfaceUsb, "/nothing.txt"), "404 Not Found");
        storage_file_write(held, "s", 1);
        storage_file_close(held);
        // Once the writer closes, the file is served again with the appended "s".
        EXPECT_EQ(status_and_body(d, NetIfaceUsb, "/note.txt"), "200 notes");
        storage_file_free(held);
    });
}

TEST(WebServerGate, TheUsbLinksLeasesAndHostNameAreTheOnesItsServiceHolds) {
    with_web_device([](WebDevice& d) {
        // Sends a GET with only the given Host to the USB port and returns the status line.
        auto status = [&](const std::string& host) {
            return first_line(raw_head(d, NetIfaceUsb,
                                       "GET /api/version HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
        };
        UsbNetworkSettings settings;
        usb_network_settings_default(&settings);
        // Only the host name differs from the defaults; the new network replaces the one
        // with_web_device installed.
        strcpy(settings.hostname, "deskbar");
        UsbNetwork renamed;
        usb_network_init(&renamed, &settings);
        web_server_set_usb_network(&renamed);
        EXPECT_EQ(status("deskbar.local"), "HTTP/1.1 200 OK");
        // The bare name and the ".local" name pass in any letter case; the old name and
        // "deskbar.localhost" do not.
        EXPECT_EQ(status("DESKBAR"), "HTTP/1.1 200 OK");
        EXPECT_EQ(status("zedoduz.local"), "HTTP/1.1 403 Forbidden");
        EXPECT_EQ(status("deskbar.localhost"), "HTTP/1.1 403 Forbidden");

        // The computer on the cable (10.0.4.21 here) holds none of this link's leases.
        const uint8_t other_ip[4] = {192, 168, 7, 1};
        // Moves the link to other addresses, so the host-side client no longer holds one of its
        // leases.
        memcpy(settings.ip, other_ip, 4);
        UsbNetwork elsewhere;
        usb_network_init(&elsewhere, &settings);
        web_server_set_usb_network(&elsewhere);
        EXPECT_EQ(status_and_body(d, NetIfaceUsb, "/api/version"), kForbidden);
        // Nor does a Wi-Fi peer count for holding one.
        const uint8_t lease[4] = {192, 168, 7, 2};
        ASSERT_TRUE(usb_network_is_dhcp_addr(&elsewhere, lease));
        // A Wi-Fi peer on that lease is still refused; holding a lease counts only on USB.
        net_iface_set_host_peer(NetIfaceWifi, lease);
        EXPECT_EQ(status_and_body(d, NetIfaceWifi, "/api/version"), kForbidden);
        net_iface_set_host_peer(NetIfaceUsb, lease);
        EXPECT_EQ(status_and_body(d, NetIfaceUsb, "/api/version"), kVersion);
    });
}

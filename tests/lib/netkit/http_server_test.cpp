// The HTTP server against curl and raw sockets: keep-alive, pipelining, the reply format,
// uploads streamed through the header hook, bad requests, and the addresses a handler sees.

#include <gtest/gtest.h>
#include <netkit/net_http.h>
#include <netkit/net_kit.h>
#include <vemi/core/memmgr.h>

#include <fstream>
#include <random>
#include <string>

#include "netkit_support.h"

namespace {

// Per-connection upload state, kept in the connection's user-data area.
struct Upload {
    // Number of body bytes announced by Content-Length; the upload is complete once got reaches
    // it.
    size_t expected;
    size_t got;
    // Running FNV-1a hash of the body. It starts at the non-zero kFnvStart, so a connection whose
    // zeroed user data still holds 0 has never started an upload, and handler's read branch relies
    // on that.
    uint64_t hash;
    // Largest receive-buffer capacity (recv.size) seen while streaming, compared with
    // NET_CONN_RECV_LIMIT to build the reply.
    size_t biggest_recv;
};
// The upload state lives in the connection's fixed user-data area, so the build fails if it would
// not fit there.
static_assert(sizeof(Upload) <= NET_CONN_USER_DATA_SIZE);

// 64-bit FNV-1a: each byte is XORed in, then the value is multiplied by the FNV prime modulo 2^64.
// Hashing the body in pieces gives the same result as one pass, so the server's streamed hash can
// match the one the test computes over the whole file.
uint64_t fnv1a(uint64_t h, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}
constexpr uint64_t kFnvStart = 14695981039346656037ull;

std::string addr(const NetAddr& a) {
    char buf[32];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", a.ip[0], a.ip[1], a.ip[2], a.ip[3], a.port);
    return buf;
}

// Consumes the body bytes now in the receive buffer. Only as many as are still expected are
// hashed, and the whole buffer is emptied either way, so it never grows during the upload. Once
// the count is reached, it replies with the byte count, the hash as 16 hex digits and "bounded" or
// "unbounded", then closes after sending.
void upload_take(NetConn* c) {
    auto* u = reinterpret_cast<Upload*>(c->user_data);
    if (c->recv.size > u->biggest_recv) u->biggest_recv = c->recv.size;
    size_t n = std::min(c->recv.len, u->expected - u->got);
    u->hash = fnv1a(u->hash, c->recv.data, n);
    u->got += n;
    net_buf_remove(&c->recv, 0, c->recv.len);
    if (u->got == u->expected) {
        net_http_reply(c, 200, nullptr, "%zu %016llx %s", u->got, (unsigned long long)u->hash,
                       u->biggest_recv <= NET_CONN_RECV_LIMIT ? "bounded" : "unbounded");
        c->close_after_send = true;
    }
}

void handler(NetConn* c, NetEvent ev, void* ev_data) {
    auto* uploads = static_cast<int*>(c->fn_data);
    // Runs once per request after the head is parsed and before the body is read, which lets
    // /upload take the connection over.
    if (ev == NetEventHttpHeaders) {
        auto* hm = static_cast<NetHttpMessage*>(ev_data);
        if (!net_str_eq(hm->uri, "/upload")) return;
        // Taken over at the header stage: the body never sits whole in memory.
        (*uploads)++;
        auto* u = reinterpret_cast<Upload*>(c->user_data);
        *u = Upload{hm->content_length, 0, kFnvStart, 0};
        // The head length is read before detaching. Removing exactly that many bytes leaves only
        // body bytes, which may have arrived together with the head; upload_take handles them at
        // once, so a zero-length upload completes right here.
        size_t head = hm->head.len;
        net_http_detach(c);
        net_buf_remove(&c->recv, 0, head);
        upload_take(c);
    } else if (ev == NetEventRead && reinterpret_cast<Upload*>(c->user_data)->hash != 0) {
        upload_take(c);
    } else if (ev == NetEventHttpMessage) {
        auto* hm = static_cast<NetHttpMessage*>(ev_data);
        if (net_str_eq(hm->uri, "/hello")) {
            net_http_reply(c, 200, "X-A: 1\r\n", "hello");
        } else if (net_str_eq(hm->uri, "/echo")) {
            net_http_reply(c, 200, nullptr, "%.*s", int(hm->body.len), hm->body.ptr);
        } else if (net_str_eq(hm->uri, "/whoami")) {
            // Replies with the interface name, the remote and local address:port and the
            // connection id; two replies carrying the same id prove the requests shared one
            // connection.
            net_http_reply(c, 200, nullptr, "%s %s %s %llu\n", net_iface_name(c->iface),
                           addr(c->remote).c_str(), addr(c->local).c_str(),
                           (unsigned long long)c->id);
        } else {
            net_http_reply(c, 404, nullptr, "no");
        }
    }
}

struct Server {
    NetMgr* mgr;
    NetConn* listener;
    int uploads = 0;
    // Host-side TCP port that the device's USB port 80 is forwarded to; 0 means there is no
    // mapping for that interface.
    uint16_t port() const { return net_conn_host_port(listener, NetIfaceUsb); }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }
};

// The web server's listener, with the USB port on a free host port.
void with_server(const std::function<void(Server&)>& body, FirmwareRun run = real_clock()) {
    run_firmware(
        [&] {
            // Resetting before configuring makes each test start from power-on state, whatever an
            // earlier boot left behind.
            net_kit_reset();
            const uint8_t lo[4] = {127, 0, 0, 1};
            net_iface_set_port(NetIfaceUsb, 80, lo, 0);
            Server s{net_mgr_alloc(), nullptr};
            // The handler's fn_data is the Server's upload counter, which the tests read after the
            // run.
            s.listener = net_http_listen(s.mgr, "http://0.0.0.0", handler, &s.uploads);
            // A failed ASSERT returns from this lambda, so body never runs.
            ASSERT_NE(s.listener, nullptr);
            ASSERT_NE(s.port(), 0);
            body(s);
            net_mgr_free(s.mgr);
        },
        run);
}

}  // namespace

TEST(NetHttpServer, KeepAliveAndTheAddressesTheDeviceSees) {
    with_server([](Server& s) {
        std::string out =
            run_polling(s.mgr, "curl -s " + s.url("/whoami") + " " + s.url("/whoami"));
        // Both requests on one connection, from the computer on the USB cable.
        char iface[8], remote[32], local[32];
        unsigned long long id1 = 0, id2 = 0;
        // The first reply line must give four fields; the widths 7 and 31 keep sscanf inside the
        // char arrays.
        ASSERT_EQ(sscanf(out.c_str(), "%7s %31s %31s %llu", iface, remote, local, &id1), 4) << out;
        EXPECT_STREQ(iface, "EX");
        EXPECT_EQ(std::string(remote).substr(0, 10), "10.0.4.21:");
        EXPECT_STREQ(local, "10.0.4.20:80");
        // The second reply begins after the first newline; only its id is read, and the other
        // fields are skipped with %*s.
        ASSERT_EQ(sscanf(out.c_str() + out.find('\n') + 1, "%*s %*s %*s %llu", &id2), 1) << out;
        EXPECT_EQ(id1, id2);

        // Wi-Fi on request: a peer from the host's loopback shows as a LAN address.
        const uint8_t lo[4] = {127, 0, 0, 1};
        net_iface_set_port(NetIfaceWifi, 80, lo, 0);
        NetConn* wifi = net_http_listen(s.mgr, "http://192.168.1.20", handler, &s.uploads);
        ASSERT_NE(wifi, nullptr);
        // A listener bound to the Wi-Fi address gets no USB host port.
        EXPECT_EQ(net_conn_host_port(wifi, NetIfaceUsb), 0) << "a Wi-Fi address is Wi-Fi only";
        out = run_polling(s.mgr, "curl -s http://127.0.0.1:" +
                                     std::to_string(net_conn_host_port(wifi, NetIfaceWifi)) +
                                     "/whoami");
        EXPECT_EQ(out.substr(0, 18), "wifi 192.168.1.10:") << out;
        EXPECT_NE(out.find(" 192.168.1.20:80 "), std::string::npos) << out;
    });
}

TEST(NetHttpServer, PipelinedRequestsAreAnsweredInOrderInTheReplyFormat) {
    with_server([](Server& s) {
        // All three requests go out in one write, so the server must parse them back to back from
        // one buffer and answer in order; the last request asks for the connection to close.
        RawClient client(s.port(),
                         "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
                         "POST /echo HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd"
                         "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
        poll_until(s.mgr, [&] { return client.done(); });
        EXPECT_EQ(client.reply(),
                  "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 5\r\n\r\nhello"
                  "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd"
                  "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 5\r\n\r\nhello");
        EXPECT_TRUE(client.closed_by_server()) << "Connection: close ends it after the reply";
    });
}

// Several MiB through the header hook: curl waits for "100 Continue" (the test gives it no
// fallback), the body streams through a bounded receive buffer and arrives whole.
TEST(NetHttpServer, MultiMegabyteUploadStreamsThroughTheHeaderHook) {
    std::string path = scratch_dir() + "/upload.bin";
    // 6 MiB plus 123 bytes, so the body is not a whole number of buffer-sized pieces; the fixed
    // seed makes the data identical on every run.
    std::string data(6 * 1024 * 1024 + 123, '\0');
    std::mt19937 rng(7);
    for (char& ch : data) ch = char(rng());
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    // The expected reply, computed on the host with the same hash over the whole file.
    char expect[64];
    snprintf(expect, sizeof expect, "%zu %016llx bounded", data.size(),
             (unsigned long long)fnv1a(kFnvStart, reinterpret_cast<const uint8_t*>(data.data()),
                                       data.size()));
    with_server([&](Server& s) {
        size_t heap_before = memmgr_get_free_heap();
        std::string out =
            run_polling(s.mgr, "curl -s -m 20 --expect100-timeout 30 --data-binary @" + path + " " +
                                   s.url("/upload"));
        EXPECT_EQ(out, expect);
        EXPECT_EQ(s.uploads, 1);
        // The lowest free heap seen during the upload must stay within twice the receive limit of
        // the heap before it; holding the 6 MiB body in memory would break this.
        EXPECT_GT(memmgr_get_minimum_free_heap() + NET_CONN_RECV_LIMIT * 2, heap_before)
            << "the upload was held in memory";
    });
}

TEST(NetHttpServer, BadRequestsGetAClearErrorAndTheConnectionCloses) {
    std::string many = "GET /hello HTTP/1.1\r\n";
    // i runs from 0 to NET_HTTP_MAX_HEADERS inclusive, so the request carries one header more than
    // the limit; with a limit of 2, for example, headers H0, H1 and H2 are sent.
    for (int i = 0; i <= NET_HTTP_MAX_HEADERS; i++) many += "H" + std::to_string(i) + ": v\r\n";
    // Each case is one request on a fresh connection, paired with the start of the reply it must
    // get. The head-too-long case never sends the blank line that ends a head. The last case sends
    // a valid request followed by garbage, so the valid one is answered before the 400.
    struct Case {
        std::string request;
        const char* status;
    } cases[] = {
        {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /hello HTTP/1.1\r\nX: " + std::string(NET_HTTP_MAX_HEAD, 'a'), "HTTP/1.1 431 "},
        {many + "\r\n", "HTTP/1.1 431 "},
        {"POST /echo HTTP/1.1\r\nContent-Length: 70000\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\n"},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\n"},
        {"GET /hello HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 "},
        {"GET /hello HTTP/1.1\r\n\r\nBROKEN\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 400 "},
    };
    with_server([&](Server& s) {
        for (const Case& c : cases) {
            RawClient client(s.port(), c.request);
            poll_until(s.mgr, [&] { return client.done(); });
            // Only the reply's prefix is compared, so the text after the status code is free.
            EXPECT_EQ(client.reply().substr(0, strlen(c.status)), c.status)
                << c.request.substr(0, 40);
            EXPECT_TRUE(client.closed_by_server()) << c.request.substr(0, 40);
        }
        // The same through curl: an over-long body that nobody streams.
        std::string out =
            run_polling(s.mgr,
                        "head -c 70000 /dev/zero | curl -s -o /dev/null -w '%{http_code}' "
                        "--data-binary @- " +
                            s.url("/echo"));
        EXPECT_EQ(out, "413");
        // After all those errors the listener still accepts new connections and answers them.
        out = run_polling(s.mgr, "curl -s " + s.url("/hello"));
        EXPECT_EQ(out, "hello") << "the server still serves";
    });
}

// Board time runs 300 times faster here: the 30-second limits pass in a tenth of a second.
TEST(NetHttpServer, SlowAndSilentClientsAreDisconnected) {
    FirmwareRun fast = real_clock();
    // Board time runs at 300 times the host clock for this test only; the other tests keep
    // real_clock as it is.
    fast.kernel.time_scale = 300;
    with_server(
        [&](Server& s) {
            // partial sends a head without its closing blank line; silent sends nothing. The
            // server's time limits must close both.
            RawClient partial(s.port(), "GET /hello HTTP/1.1\r\nHost: x\r\n", 10000);
            RawClient silent(s.port(), "", 10000);
            // The limit is board time: ten host seconds.
            poll_until(
                s.mgr, [&] { return partial.done() && silent.done(); }, 3'000'000);
            // The unfinished head gets a 408, while the silent connection is closed without any
            // reply bytes.
            EXPECT_EQ(partial.reply().substr(0, 28), "HTTP/1.1 408 Request Timeout");
            EXPECT_TRUE(partial.closed_by_server());
            EXPECT_EQ(silent.reply(), "");
            EXPECT_TRUE(silent.closed_by_server());
        },
        fast);
}

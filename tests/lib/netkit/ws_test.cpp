// WebSocket connections against Debian's python3-websocket client and raw frames: echo of text
// and binary, pings both ways, control frames visible with their opcodes, the close
// handshake, and broken or oversized frames.

#include <gtest/gtest.h>
#include <netkit/net_kit.h>
#include <netkit/net_ws.h>

#include <fstream>
#include <string>
#include <vector>

#include "netkit_support.h"

namespace {

// Filled in by ws_handler through the connection's fn_data and read by the tests after polling.
// opcodes lists every message the handler saw, in arrival order. close_code stays -1 until a close
// payload of at least two bytes arrives.
struct WsLog {
    std::vector<int> opcodes;
    int opens = 0;
    int close_code = -1;
    bool upgrade_refused = false;
};

// Serves as both the HTTP and the WebSocket handler of the listener. A plain HTTP message is
// offered for upgrade. After that, text comes back with an "echo:" prefix and binary comes back
// unchanged. The text "ping-me" makes the server send its own ping with payload "srv" instead of
// an echo.
void ws_handler(NetConn* c, NetEvent ev, void* ev_data) {
    auto* log = static_cast<WsLog*>(c->fn_data);
    if (ev == NetEventHttpMessage) {
        auto* hm = static_cast<NetHttpMessage*>(ev_data);
        // The extra header text is added to the 101 reply, and the client script prints it back as
        // "1". A request that cannot be upgraded gets a 400 and sets upgrade_refused, which the
        // second test checks.
        if (!net_ws_upgrade(c, hm, "X-Stream: 1\r\n")) {
            log->upgrade_refused = true;
            net_http_reply(c, 400, nullptr, "not a WebSocket request");
        }
    } else if (ev == NetEventWsOpen) {
        log->opens++;
        EXPECT_TRUE(c->is_websocket);
    } else if (ev == NetEventWsMessage) {
        auto* m = static_cast<NetWsMessage*>(ev_data);
        // Control frames are recorded too (ping 9, pong 10, close 8), because the first test
        // expects them in the log in order.
        log->opcodes.push_back(m->op);
        std::string text(m->data.ptr, m->data.len);
        if (m->op == NetWsOpText && text == "ping-me") {
            net_ws_send(c, NetWsOpPing, "srv", 3);
        } else if (m->op == NetWsOpText) {
            std::string reply = "echo:" + text;
            net_ws_send(c, NetWsOpText, reply.data(), reply.size());
        } else if (m->op == NetWsOpBinary) {
            net_ws_send(c, NetWsOpBinary, m->data.ptr, m->data.len);
        } else if (m->op == NetWsOpClose && m->data.len >= 2) {
            // The close payload starts with a two-byte big-endian status code: bytes 0x03 0xE8
            // give 3*256 + 232 = 1000.
            log->close_code = (uint8_t(m->data.ptr[0]) << 8) | uint8_t(m->data.ptr[1]);
        }
    }
}

// Each print of this client becomes one line of the expected output in the first test. recv_data
// with control_frame=True lets the script receive ping and pong frames with their opcodes.
constexpr char kClientScript[] = R"(
import sys, websocket
ws = websocket.create_connection(sys.argv[1], timeout=5)
print(ws.getheaders().get("x-stream"))
ws.send("hello")
print("text:" + ws.recv())
ws.send_binary(b"\x00\x01\xff")
op, data = ws.recv_data(control_frame=True)
print("binary:%d:%s" % (op, data.hex()))
ws.ping("p1")
op, data = ws.recv_data(control_frame=True)
print("pong:%d:%s" % (op, data.decode()))
ws.send("ping-me")
op, data = ws.recv_data(control_frame=True)
print("ping:%d:%s" % (op, data.decode()))
ws.close(status=1000, reason=b"bye")
print("closed")
)";

// The WsLog lives on the stack of the firmware lambda, and the listener's handler points at it. So
// body must finish all its polling before returning and before net_mgr_free runs. The port handed
// to body is read back from the listener for the USB interface, not fixed.
void with_ws_server(const std::function<void(NetMgr*, uint16_t, WsLog&)>& body) {
    run_firmware(
        [&] {
            net_kit_reset();
            const uint8_t lo[4] = {127, 0, 0, 1};
            net_iface_set_port(NetIfaceUsb, 80, lo, 0);
            NetMgr* mgr = net_mgr_alloc();
            WsLog log;
            NetConn* l = net_http_listen(mgr, "http://0.0.0.0", ws_handler, &log);
            ASSERT_NE(l, nullptr);
            body(mgr, net_conn_host_port(l, NetIfaceUsb), log);
            net_mgr_free(mgr);
        },
        real_clock());
}

// A fixed upgrade request with a constant key, so the accept header in the reply is always the
// same text and the second test can compare it directly.
std::string upgrade_request() {
    return "GET /api/screen/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A client frame: FIN, the opcode, masked with a zero key unless told otherwise.
std::string frame(uint8_t op, const std::string& payload, bool masked = true) {
    // The first byte is the FIN bit 0x80 plus the opcode, so op 1 gives 0x81.
    std::string f(1, char(0x80 | op));
    uint8_t mask_bit = masked ? 0x80 : 0;
    // Lengths under 126 fit in the second byte, so "hi" unmasked gives 0x02. Any longer payload
    // uses the marker 127 followed by its length as eight big-endian bytes.
    if (payload.size() < 126) {
        f += char(mask_bit | payload.size());
    } else {
        f += char(mask_bit | 127);
        for (int i = 7; i >= 0; i--) f += char((uint64_t(payload.size()) >> (8 * i)) & 0xff);
    }
    if (masked) f += std::string(4, '\0');
    return f + payload;
}

}  // namespace

TEST(NetWs, TalksToARealClientWithControlFramesAndCloseHandshake) {
    std::string script = scratch_dir() + "/ws_client.py";
    std::ofstream(script) << kClientScript;
    with_ws_server([&](NetMgr* mgr, uint16_t port, WsLog& log) {
        // Runs the client while polling the manager, so the server keeps answering. 2>&1 sends any
        // Python error into out, where it shows up in the comparison.
        std::string out = run_polling(mgr, "/usr/bin/python3 " + script + " ws://127.0.0.1:" +
                                               std::to_string(port) + "/api/screen/ws 2>&1");
        EXPECT_EQ(out, "1\ntext:echo:hello\nbinary:2:0001ff\npong:10:p1\nping:9:srv\nclosed\n");
        // Waits until the close status has been parsed, since the script may exit before the
        // server has handled that frame.
        poll_until(mgr, [&] { return log.close_code >= 0; });
        EXPECT_EQ(log.opens, 1);
        // text, binary, the client's ping, text, the client's pong to our ping, close.
        EXPECT_EQ(log.opcodes, (std::vector<int>{1, 2, 9, 1, 10, 8}));
        EXPECT_EQ(log.close_code, 1000);
    });
}

TEST(NetWs, BrokenAndOversizedFramesCloseWithTheirCodes) {
    struct Case {
        std::string frames;
        std::string close_frame;
    } cases[] = {
        {frame(1, "hi", false), std::string("\x88\x02\x03\xea", 4)},  // unmasked: 1002
        {frame(2, std::string(NET_WS_MAX_MESSAGE + 1, 'x')),
         std::string("\x88\x02\x03\xf1", 4)},                  // 1009
        {frame(3, "??"), std::string("\x88\x02\x03\xea", 4)},  // unknown opcode
    };
    with_ws_server([&](NetMgr* mgr, uint16_t port, WsLog& log) {
        for (const Case& c : cases) {
            // Sends the upgrade request and the frames together, then collects everything the
            // server sends until the connection ends.
            RawClient client(port, upgrade_request() + c.frames);
            poll_until(mgr, [&] { return client.done(); });
            const std::string& r = client.reply();
            // 34 characters is exactly the status line with its CRLF.
            EXPECT_EQ(r.substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
            EXPECT_NE(r.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
                      std::string::npos);
            // Guards the substr below, which would throw on a reply shorter than four bytes.
            ASSERT_GE(r.size(), 4u);
            // The server's last frame must be the close that carries the status expected for this
            // case.
            EXPECT_EQ(r.substr(r.size() - 4), c.close_frame);
            EXPECT_TRUE(client.closed_by_server());
        }
        // Checked after all three cases: none of the rejected frames may be delivered as a
        // message, and the upgrades themselves add no opcodes.
        EXPECT_TRUE(log.opcodes.empty()) << "nothing broken reached the handler";

        // Without Upgrade or key headers, net_ws_upgrade refuses and the handler's 400 path runs.
        RawClient plain(port, "GET /api/screen/ws HTTP/1.1\r\nConnection: close\r\n\r\n");
        poll_until(mgr, [&] { return plain.done(); });
        EXPECT_TRUE(log.upgrade_refused);
        EXPECT_EQ(plain.reply().substr(0, 12), "HTTP/1.1 400");
    });
}

// TLS on the kit's client connections against OpenSSL's own test server on loopback: a request
// over https:// with the test CA, then every way the server must fail to prove itself (another
// CA, no CA, the wrong name, an older protocol where 1.3 is required), the CA bundle read
// through the file-system adapter, and a TLS URL whose owner never started TLS.

#include <gtest/gtest.h>
#include <netkit/net_http.h>
#include <netkit/net_tls.h>

#include <memory>
#include <string>
#include <vector>

#include "netkit_support.h"
#include "tls_peers.h"

namespace {

// on_event fills this in; handshake and status stay false and 0 when TLS fails.
struct Outcome {
    bool handshake = false;
    int status = 0;
    std::string alpn;
    std::string error;
    bool closed = false;
};

// attempt() takes this by value and passes the copy's address as fn_data. That copy lives until
// the close event, because attempt polls for it before returning.
struct Attempt {
    NetTlsOpts opts;
    bool start_tls = true;
    Outcome out;
};

void on_event(NetConn* conn, NetEvent event, void* data) {
    auto* a = static_cast<Attempt*>(conn->fn_data);
    switch (event) {
        case NetEventConnect:
            // Only a connect event without error data starts TLS; with start_tls false the
            // connection stays plain.
            if (!data && a->start_tls) net_tls_start(conn, &a->opts);
            break;
        case NetEventTlsHandshake: {
            a->out.handshake = true;
            EXPECT_TRUE(net_tls_is_established(conn));
            NetStr alpn = net_tls_alpn(conn);
            a->out.alpn.assign(alpn.ptr, alpn.len);
            // s_server's -www mode answers this request over TLS with a status page, so a 200
            // proves that data crossed the session.
            net_conn_printf(conn, "GET / HTTP/1.0\r\n\r\n");
            break;
        }
        case NetEventHttpMessage:
            a->out.status = static_cast<NetHttpMessage*>(data)->status;
            // Closing after the first answer ends the attempt through a close event.
            conn->close_now = true;
            break;
        case NetEventError:
            // If several errors arrive, the last error text wins.
            a->out.error = static_cast<const char*>(data);
            break;
        case NetEventClose:
            a->out.closed = true;
            break;
        default:
            break;
    }
}

Outcome attempt(NetMgr* mgr, const std::string& url, Attempt a) {
    // The returned connection is not used; a failed connect shows up as error and close events.
    net_http_connect(mgr, url.c_str(), on_event, &a);
    poll_until(mgr, [&] { return a.out.closed; });
    return a.out;
}

}  // namespace

TEST(NetTls, ServerIsVerifiedByCaNameAndVersion) {
    ScratchDir dir;
    TestPki pki(dir.path);
    uint16_t port13 = free_port(kPeerIp);
    // The second server is limited to TLS 1.2 by -tls1_2 and offers no ALPN, so the ALPN check
    // applies only to the first server.
    uint16_t port12 = free_port(kPeerIp);
    HostProcess modern(
        {"/usr/bin/openssl", "s_server", "-quiet", "-www", "-accept",
         std::string(kPeerIp) + ":" + std::to_string(port13), "-cert", pki.server_cert_file, "-key",
         pki.server_key_file, "-alpn", "http/1.1,mqtt"},
        dir.path + "/s13.log");
    HostProcess old({"/usr/bin/openssl", "s_server", "-quiet", "-www", "-tls1_2", "-accept",
                     std::string(kPeerIp) + ":" + std::to_string(port12), "-cert",
                     pki.server_cert_file, "-key", pki.server_key_file},
                    dir.path + "/s12.log");
    // Both servers must accept connections before any case runs, or every case would fail to
    // connect.
    ASSERT_TRUE(wait_port(kPeerIp, port13) && wait_port(kPeerIp, port12))
        << "openssl s_server did not start";
    std::string url13 = "https://" + std::string(kPeerIp) + ":" + std::to_string(port13);
    std::string url12 = "https://" + std::string(kPeerIp) + ":" + std::to_string(port12);
    // The map is shared by the whole process, so it is reset before the bundle is stored.
    MemoryFs::files().clear();
    MemoryFs::files()["/ca/cacert.pem"] = pki.ca_pem;

    // A leading "*" spoils the PEM so that no CA loads. When ca_path is set, the inline CA stays
    // empty, so the bundle must come from MemoryFs. A missing bundle file fails before any
    // handshake.
    struct Case {
        const char* what;
        std::string url;
        std::string ca;
        const char* ca_path;
        const char* server_name;
        bool tls13_only;
        bool ok;
        const char* error;  // part of the error event's text
    } cases[] = {
        {"the test CA", url13, pki.ca_pem, nullptr, nullptr, true, true, ""},
        {"the bundle read from the card", url13, "", "/ca/cacert.pem", nullptr, true, true, ""},
        {"TLS 1.2 when 1.3 is not required", url12, pki.ca_pem, nullptr, nullptr, false, true, ""},
        {"a CA that did not sign the server", url13, pki.wrong_ca_pem, nullptr, nullptr, true,
         false, "certificate verify failed"},
        {"a bundle that loads no CA", url13, "*" + pki.ca_pem, nullptr, nullptr, true, false,
         "certificate verify failed"},
        {"an empty bundle", url13, "", nullptr, nullptr, true, false, "certificate verify failed"},
        {"a name the certificate does not carry", url13, pki.ca_pem, nullptr, "broker.example",
         true, false, "certificate verify failed"},
        {"TLS 1.2 when 1.3 is required", url12, pki.ca_pem, nullptr, nullptr, true, false,
         "TLS handshake failed"},
        {"a bundle file that is missing", url13, "", "/ca/missing.pem", nullptr, true, false,
         "TLS set-up failed"},
    };
    run_firmware(
        [&] {
            NetMgr* mgr = net_mgr_alloc();
            for (const Case& c : cases) {
                SCOPED_TRACE(c.what);
                // The log is cleared for each case so that the "-0x" search sees only this
                // attempt.
                firmware_log_clear();
                Attempt a{};
                a.opts.ca = c.ca_path ? NetStr{nullptr, 0} : NetStr{c.ca.c_str(), c.ca.size()};
                a.opts.fs = MemoryFs::fs();
                a.opts.ca_path = c.ca_path;
                // The modern server offers http/1.1 and mqtt, so asking for mqtt expects mqtt to
                // be the agreed protocol.
                a.opts.alpn = "mqtt";
                a.opts.tls13_only = c.tls13_only;
                a.opts.server_name = c.server_name;
                Outcome out = attempt(mgr, c.url, a);
                EXPECT_EQ(out.handshake, c.ok);
                if (c.ok) {
                    EXPECT_EQ(out.status, 200) << out.error;
                    if (c.url == url13) {
                        EXPECT_EQ(out.alpn, "mqtt");
                    }
                } else {
                    EXPECT_EQ(out.status, 0);
                    EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
                    // A failed handshake is logged with the backend's code.
                    if (std::string(c.error) != "TLS set-up failed") {
                        // A negative backend code logged in hex begins with "-0x".
                        EXPECT_NE(firmware_log().find("-0x"), std::string::npos);
                    }
                }
            }
            net_mgr_free(mgr);
        },
        real_clock());
}

// An https:// URL whose owner never starts TLS is closed before a byte goes out in the clear.
TEST(NetTls, TlsUrlWithoutTlsSendsNothing) {
    ScratchDir dir;
    uint16_t port = free_port(kPeerIp);
    // A plain listener that counts what its connections send (the first is wait_port's probe).
    HostProcess listener(
        {"/usr/bin/python3", "-c",
         "import socket\n"
         "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
         "s.bind(('127.0.0.2'," +
             std::to_string(port) +
             "));s.listen(4);s.settimeout(3);n=0\n"
             "try:\n"
             " while True:\n"
             "  c,_=s.accept();c.settimeout(1)\n"
             "  try:\n   n+=len(c.recv(100))\n  except Exception:\n   pass\n"
             "except Exception:\n pass\n"
             "print('got', n, flush=True)\n"},
        dir.path + "/listener.log");
    ASSERT_TRUE(wait_port(kPeerIp, port));
    std::string url = "https://" + std::string(kPeerIp) + ":" + std::to_string(port);
    run_firmware(
        [&] {
            NetMgr* mgr = net_mgr_alloc();
            Attempt a{};
            a.start_tls = false;
            NetConn* c = net_http_connect(mgr, url.c_str(), on_event, &a);
            // This is queued right after connect, before the connect event; the TLS URL must keep
            // even this request from going out in plain text.
            net_conn_printf(c, "GET /secret HTTP/1.0\r\n\r\n");
            poll_until(mgr, [&] { return a.out.closed; });
            EXPECT_EQ(a.out.error, "TLS was not started on a TLS URL");
            net_mgr_free(mgr);
        },
        real_clock());
    // The listener stops after 3 s without a new connection and prints the total number of bytes
    // it received.
    listener.wait_exit(10000);
    // "got 0" means that no connection, the probe included, delivered a single byte.
    EXPECT_NE(read_file(dir.path + "/listener.log").find("got 0"), std::string::npos)
        << read_file(dir.path + "/listener.log");
}

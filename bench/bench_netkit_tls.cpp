// The cloud link against a real mosquitto on loopback (real clock):
// - the TLS 1.3 handshake with a client certificate, signed by the co-processor's key store over
//   the simulated intercom link, against the same handshake signed with a key held locally;
// - MQTT QoS 0 publish throughput to the broker, plain and over TLS, counted until the broker
//   has answered a ping sent after the last message (it handles a client's packets in order).

#include <benchmark/benchmark.h>
#include <intercom/tls_crypto_client.h>
#include <intercom/tls_crypto_identity.h>
#include <netkit/net_mqtt.h>
#include <netkit/net_tls.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>
#include <vemi/core/memmgr.h>
#include <vemi/core/record.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "firmware_run.h"
#include "hal/board_config.h"
#include "link_boot.h"
#include "mqtt_session.h"
#include "tls_peers.h"

namespace {

using Clock = std::chrono::steady_clock;

// A broker whose TLS listener takes clients of the key store's issuer and of the test CA, and a
// device-data folder whose co-processor key store exists already.
struct Setup {
    ScratchDir dir;
    TestPki pki{dir.path};
    std::string data_dir;
    std::unique_ptr<Broker> broker;

    Setup() {
        data_dir = dir.path + "/device";
        board_config_set_data_dir(data_dir);
        std::string issuer;
        with_link([&](Intercom*) {
            size_t len = 0;
            uint8_t* der = tls_crypto_client_get_cert(0, &len);
            if (!der) return;
            issuer = der_to_pem(std::vector<uint8_t>(der, der + len));
            memmgr_free(der);
        });
        broker = std::make_unique<Broker>(pki, issuer + pki.ca_pem, dir.path, false);
    }

    // Runs body on a firmware thread with the intercom link up (real clock).
    static void with_link(const std::function<void(Intercom*)>& body) {
        run_firmware(
            [&] {
                std::unique_ptr<sim::NwpModel> model = link_board_reset();
                Intercom* intercom = link_service_start();
                if (link_wait_up(intercom)) body(intercom);
                vemi_record_close(RECORD_INTERCOM);
            },
            {.kernel = {.clock = BoardClockReal, .priority = 16},
             .thread_name = "bench",
             .capture_log = false});
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// Signs with a key held in this process.
bool sign_locally(void* context, const uint8_t digest[32], uint8_t* sig, size_t sig_size,
                  size_t* sig_len) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(context), nullptr);
    size_t len = sig_size;
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
              EVP_PKEY_sign(ctx, sig, &len, digest, 32) == 1;
    EVP_PKEY_CTX_free(ctx);
    *sig_len = len;
    return ok;
}

struct LocalIdentity {
    EVP_PKEY* key;
    NetTlsCert cert;
    NetTlsIdentity identity;
    explicit LocalIdentity(const TestPki& pki) {
        BIO* bio = BIO_new_mem_buf(pki.client_key_pem.data(), int(pki.client_key_pem.size()));
        key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        cert = NetTlsCert{pki.client_cert_der.data(), pki.client_cert_der.size()};
        identity = NetTlsIdentity{&cert, 1, sign_locally, key};
    }
    ~LocalIdentity() { EVP_PKEY_free(key); }
};

NetTlsOpts tls_opts(const NetTlsIdentity* identity) {
    NetTlsOpts tls = {};
    tls.ca = NetStr{setup().pki.ca_pem.c_str(), setup().pki.ca_pem.size()};
    tls.alpn = "mqtt";
    tls.tls13_only = true;
    tls.identity = identity;
    return tls;
}

void poll_until(NetMgr* mgr, const std::function<bool()>& done) {
    auto until = Clock::now() + std::chrono::seconds(20);
    while (!done() && Clock::now() < until) net_mgr_poll(mgr, 20);
}

// Handshakes to the broker's TLS listener (then an MQTT CONNACK, so that the broker has
// accepted the certificate), each on a new connection.
void handshakes(benchmark::State& state, bool key_store) {
    if (!setup().broker->up()) return state.SkipWithError("mosquitto did not start");
    Setup::with_link([&](Intercom*) {
        TlsCryptoIdentity* stored = key_store ? tls_crypto_identity_alloc() : nullptr;
        LocalIdentity local(setup().pki);
        NetTlsOpts tls = tls_opts(key_store ? tls_crypto_identity_get(stored) : &local.identity);
        NetMgr* mgr = net_mgr_alloc();
        int64_t failed = 0;
        double handshake_s = 0;
        for (auto _ : state) {
            MqttSession s;
            s.tls = &tls;
            auto t0 = Clock::now();
            s.connect(mgr, setup().broker->tls_url(), "plim-bench");
            poll_until(mgr, [&] { return s.handshake || s.closed; });
            auto t1 = Clock::now();
            poll_until(mgr, [&] { return s.open || s.closed; });
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
            handshake_s += std::chrono::duration<double>(t1 - t0).count();
            failed += !s.open;
            if (s.conn) net_mqtt_disconnect(s.conn, 0);
            poll_until(mgr, [&] { return s.closed; });
        }
        state.counters["handshake_ms"] = handshake_s * 1e3 / double(state.iterations());
        if (failed) state.SkipWithError("a handshake failed");
        net_mgr_free(mgr);
        tls_crypto_identity_free(stored);
    });
}

void BM_TlsHandshakeKeyStore(benchmark::State& state) {
    handshakes(state, true);
}
BENCHMARK(BM_TlsHandshakeKeyStore)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TlsHandshakeLocalKey(benchmark::State& state) {
    handshakes(state, false);
}
BENCHMARK(BM_TlsHandshakeLocalKey)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// QoS 0 messages of range(0) bytes, range(1) of them per iteration; range(2): over TLS.
void BM_MqttPublishQos0(benchmark::State& state) {
    if (!setup().broker->up()) return state.SkipWithError("mosquitto did not start");
    size_t size = size_t(state.range(0));
    int64_t count = state.range(1);
    bool tls = state.range(2);
    Setup::with_link([&](Intercom*) {
        LocalIdentity local(setup().pki);
        NetTlsOpts opts = tls_opts(&local.identity);
        NetMgr* mgr = net_mgr_alloc();
        MqttSession s;
        s.tls = tls ? &opts : nullptr;
        s.connect(mgr, tls ? setup().broker->tls_url() : setup().broker->plain_url(), "plim-bench");
        poll_until(mgr, [&] { return s.open || s.closed; });
        if (!s.open) return state.SkipWithError("no MQTT session");
        std::string message(size, 'm');
        for (auto _ : state) {
            int pongs = s.count(NetMqttPingresp);
            auto t0 = Clock::now();
            for (int64_t i = 0; i < count; i++) {
                s.publish("bench/frames", message, 0);
                // Waits for the socket to take bytes once a good amount is queued, as the
                // service's poll loop would (the heap holds no more).
                while (s.conn && s.conn->send.len > 256 * 1024) net_mgr_poll(mgr, 20);
                if (!s.conn) break;
            }
            net_mqtt_ping(s.conn);
            poll_until(mgr, [&] { return s.count(NetMqttPingresp) > pongs || s.closed; });
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        }
        state.SetItemsProcessed(state.iterations() * count);
        state.SetBytesProcessed(state.iterations() * count * int64_t(size));
        if (s.closed) state.SkipWithError("the broker closed the connection");
        net_mqtt_disconnect(s.conn, 0);
        poll_until(mgr, [&] { return s.closed; });
        net_mgr_free(mgr);
    });
}
BENCHMARK(BM_MqttPublishQos0)
    ->ArgNames({"bytes", "messages", "tls"})
    ->Args({64, 20000, 0})
    ->Args({3456, 5000, 0})
    ->Args({64, 20000, 1})
    ->Args({3456, 5000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The cloud link's TLS with the co-processor's key against a real mosquitto on loopback: TLS 1.3,
// a client certificate required and checked against the key store's issuer (slot 0), the
// handshake signed by the key store over the simulated wire. QoS 0, 1 and 2 both ways with the
// reply properties, checked with mosquitto_pub and mosquitto_sub; a corrupted signature, a
// server the device's CA bundle does not know, and a client without its certificate all fail.

#include <intercom/tls_crypto_client.h>
#include <intercom/tls_crypto_identity.h>
#include <vemi/core/memmgr.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "firmware_run.h"
#include "link_fixture.h"
#include "mqtt_session.h"
#include "netkit_support.h"
#include "sim/nwp/nwp_keystore.h"
#include "tls_peers.h"

namespace {

// Uses the real clock, because the broker and the mosquitto tools run in real time outside the
// firmware. wait_up and before_start keep their defaults.
LinkOptions real_link() {
    LinkOptions options;
    options.clock = BoardClockReal;
    return options;
}

// Searches the whole log collected by the firmware runs of this test.
bool log_has(const std::string& text) {
    return firmware_log().find(text) != std::string::npos;
}

// Adds to LinkTest a way to fetch the key store's issuer before the broker is built, since the
// broker needs it as its client CA.
class TlsIdentityTest : public LinkTest {
   protected:
    // The key store's issuer certificate (made on the first start of the co-processor), which
    // the broker takes as the CA of its clients.
    std::string issuer_pem() {
        std::string pem;
        // Uses a firmware run of its own just to read slot 0. The data folder lasts for the whole
        // test, so the later runs in the same test see the same co-processor keys.
        with_link([&](Link&) {
            size_t len = 0;
            uint8_t* der = tls_crypto_client_get_cert(0, &len);
            // If this fails, the lambda returns and an empty PEM is returned.
            ASSERT_NE(der, nullptr);
            // Converts the DER from the key store to PEM for the broker's configuration.
            pem = der_to_pem(std::vector<uint8_t>(der, der + len));
            memmgr_free(der);
        });
        return pem;
    }
};

}  // namespace

TEST_F(TlsIdentityTest, QosBothWaysOverTlsSignedByTheKeyStore) {
    ScratchDir dir;
    TestPki pki(dir.path);
    Broker broker(pki, issuer_pem(), dir.path);
    ASSERT_TRUE(broker.up()) << broker.log();
    // Subscribes to the device's outgoing topics before the device connects, so none of its
    // publishes are missed.
    Subscriber sub(broker, "dev/out/#", 2, 3, dir.path);
    ASSERT_TRUE(sub.ready()) << broker.log();

    MqttSession s;
    with_link(
        [&](Link&) {
            TlsCryptoIdentity* identity = tls_crypto_identity_alloc();
            ASSERT_NE(identity, nullptr);
            NetTlsOpts tls = {};
            // The device checks the broker against the test PKI's CA, while the broker checks the
            // device against the key store's issuer.
            tls.ca = NetStr{pki.ca_pem.c_str(), pki.ca_pem.size()};
            tls.alpn = "mqtt";
            tls.tls13_only = true;
            // The handshake's signature is made through this identity, which reaches the key store
            // over the simulated wire.
            tls.identity = tls_crypto_identity_get(identity);
            // s.tls points at this local, which lives only until the lambda ends, and the session
            // is closed before then.
            s.tls = &tls;
            NetMgr* mgr = net_mgr_alloc();
            s.connect(mgr, broker.tls_url(), "plim-device");
            // Keeps the manager polling until the session either opens or closes, so a failed
            // handshake ends the wait as well.
            poll_until(mgr, [&] { return s.open || s.closed; });
            ASSERT_TRUE(s.open) << s.error;
            EXPECT_TRUE(s.handshake);
            net_mqtt_subscribe(s.conn, net_str_from("dev/in/#"), 2);
            poll_until(mgr, [&] { return !s.subacks.empty(); });
            // The SUBACK carries one reason byte, 0x02, which grants QoS 2.
            EXPECT_EQ(s.subacks, std::vector<std::string>{"\x02"});
            // The outside publishes run while the device keeps polling, so the device can take
            // part in the QoS 1 and 2 exchanges while they are in flight. Each publish is expected
            // to return 0.
            while_polling(mgr, [&] {
                for (int qos = 0; qos <= 2; qos++)
                    EXPECT_EQ(
                        publish(broker, "dev/in/q" + std::to_string(qos),
                                "request " + std::to_string(qos), qos,
                                "reply/" + std::to_string(qos), "corr-" + std::to_string(qos)),
                        0);
            });
            // Waits for all three incoming messages and for the one PUBREL, which only the QoS 2
            // delivery has.
            poll_until(mgr, [&] { return s.messages.size() >= 3 && s.count(NetMqttPubrel) == 1; });
            // Replies on dev/out with the correlation data but an empty response topic.
            for (int qos = 0; qos <= 2; qos++)
                EXPECT_TRUE(s.publish("dev/out/q" + std::to_string(qos),
                                      "response " + std::to_string(qos), qos, "",
                                      "corr-" + std::to_string(qos)));
            // The QoS 0 publish gets no acknowledgement, so one PUBACK (QoS 1) and one PUBCOMP
            // (QoS 2) show that all three replies were delivered.
            poll_until(mgr,
                       [&] { return s.count(NetMqttPuback) == 1 && s.count(NetMqttPubcomp) == 1; });
            // Disconnects with reason 0, a normal disconnect, and waits until the connection is
            // closed before the manager is freed.
            net_mqtt_disconnect(s.conn, 0);
            poll_until(mgr, [&] { return s.closed; });
            net_mgr_free(mgr);
            tls_crypto_identity_free(identity);
        },
        real_link());

    // Checked after the run: the firmware log shows the signature was answered by the key store.
    EXPECT_TRUE(log_has("TlsCryptoSignResponse len:"))
        << "the handshake was signed by the key store";
    std::map<std::string, MqttSession::Message> got;
    // Keyed by topic so arrival order does not matter. Duplicates would collapse, which is why the
    // size is checked as well.
    for (const auto& m : s.messages) got[m.topic] = m;
    ASSERT_EQ(s.messages.size(), 3u);
    for (int qos = 0; qos <= 2; qos++) {
        const auto& m = got["dev/in/q" + std::to_string(qos)];
        EXPECT_EQ(m.payload, "request " + std::to_string(qos));
        EXPECT_EQ(m.qos, qos);
        EXPECT_EQ(m.response_topic, "reply/" + std::to_string(qos));
        EXPECT_EQ(m.correlation, "corr-" + std::to_string(qos));
    }
    std::string lines = sub.lines();
    for (int qos = 0; qos <= 2; qos++) {
        // Each subscriber line holds the topic, payload, response topic (empty here), correlation
        // data and QoS, separated by '|'.
        std::string line = "dev/out/q" + std::to_string(qos) + "|response " + std::to_string(qos) +
                           "||corr-" + std::to_string(qos) + "|" + std::to_string(qos);
        EXPECT_NE(lines.find(line), std::string::npos) << line << "\nin:\n" << lines;
    }
    // Shows that the broker accepted the client under the device's client id.
    EXPECT_NE(broker.log().find("as plim-device (p5, c1, k0"), std::string::npos);
}

TEST_F(TlsIdentityTest, HandshakesThatMustFail) {
    ScratchDir dir;
    TestPki pki(dir.path);
    Broker broker(pki, issuer_pem(), dir.path);
    ASSERT_TRUE(broker.up()) << broker.log();
    struct Case {
        const char* what;
        bool corrupt_signature;
        bool wrong_ca;
        bool no_identity;
        const char* error;     // in the error event
        const char* log_line;  // in the firmware's log, or (the last case) the broker's
    } cases[] = {
        {"the key store's signature is corrupted", true, false, false, "TLS handshake failed",
         "The key holder's signature does not verify"},
        {"the broker's certificate is from an unknown CA", false, true, false,
         "certificate verify failed", "TLS handshake failed: certificate verify failed"},
        // The broker's alert is lost to the reset when it closes with the CONNECT unread.
        {"the device shows no certificate", false, false, true, "", "did not return a certificate"},
    };
    // Every case gets a fresh session and firmware run, while the broker is shared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MqttSession s;
        with_link(
            [&](Link& link) {
                if (c.corrupt_signature) {
                    // Replaces the key store channel with one that corrupts its signatures, before
                    // any handshake can use it.
                    auto store = std::make_unique<sim::NwpKeyStore>(link.model);
                    store->set_corrupt_signatures(true);
                    link.model.set_channel(sim::NwpKeyStore::kChannel, std::move(store));
                }
                TlsCryptoIdentity* identity = tls_crypto_identity_alloc();
                ASSERT_NE(identity, nullptr);
                const std::string& ca = c.wrong_ca ? pki.wrong_ca_pem : pki.ca_pem;
                NetTlsOpts tls = {};
                tls.ca = NetStr{ca.c_str(), ca.size()};
                tls.alpn = "mqtt";
                tls.tls13_only = true;
                // With no identity the device offers no client certificate.
                tls.identity = c.no_identity ? nullptr : tls_crypto_identity_get(identity);
                s.tls = &tls;
                NetMgr* mgr = net_mgr_alloc();
                s.connect(mgr, broker.tls_url(), "plim-refused");
                // Waits only for the close, because none of these sessions should ever open.
                poll_until(mgr, [&] { return s.closed; });
                net_mgr_free(mgr);
                tls_crypto_identity_free(identity);
            },
            real_link());
        // The reason stays -1 because no CONNACK ever arrived.
        EXPECT_EQ(s.connack_reason, -1) << "no MQTT session";
        EXPECT_FALSE(s.error.empty());
        // For the no-certificate case the expected text is empty, so this matches any error.
        EXPECT_NE(s.error.find(c.error), std::string::npos) << "error: " << s.error;
        if (c.no_identity) {
            // That case is checked in the broker's log because, as the case notes, the alert does
            // not reach the device.
            EXPECT_NE(broker.log().find(c.log_line), std::string::npos) << broker.log();
        } else {
            EXPECT_TRUE(log_has(c.log_line)) << firmware_log();
        }
    }
    // Across all cases, the refused client id never appears in the broker's log as a connected
    // client.
    EXPECT_EQ(broker.log().find("as plim-refused"), std::string::npos) << broker.log();
}

// The MQTT client against a real mosquitto on loopback (plain TCP here; TLS with the
// co-processor's key is tested with the key store): QoS 0, 1 and 2 both ways with the reply
// properties, checked with mosquitto_pub and mosquitto_sub, the broker's view of the CONNECT,
// pings, large messages, and the packet limit.

#include <gtest/gtest.h>
#include <netkit/net_mqtt.h>

#include <map>
#include <string>
#include <thread>

#include "mqtt_session.h"
#include "netkit_support.h"
#include "tls_peers.h"

TEST(NetMqtt, QosZeroOneTwoBothWaysWithProperties) {
    ScratchDir dir;
    TestPki pki(dir.path);
    Broker broker(pki, pki.ca_pem, dir.path);
    ASSERT_TRUE(broker.up()) << broker.log();
    Subscriber sub(broker, "dev/out/#", 2, 3, dir.path);
    ASSERT_TRUE(sub.ready()) << broker.log();

    MqttSession s;
    run_firmware(
        [&] {
            NetMgr* mgr = net_mgr_alloc();
            s.connect(mgr, broker.plain_url());
            poll_until(mgr, [&] { return s.open || s.closed; });
            ASSERT_TRUE(s.open) << s.error;
            EXPECT_EQ(s.connack_reason, 0);
            EXPECT_NE(net_mqtt_subscribe(s.conn, net_str_from("dev/in/#"), 2), 0);
            poll_until(mgr, [&] { return !s.subacks.empty(); });
            EXPECT_EQ(s.subacks, std::vector<std::string>{"\x02"}) << "granted QoS 2";

            // Broker to device, each QoS, with a response topic and correlation data.
            while_polling(mgr, [&] {
                for (int qos = 0; qos <= 2; qos++)
                    EXPECT_EQ(publish(broker, "dev/in/q" + std::to_string(qos),
                                      "to device " + std::to_string(qos), qos,
                                      "reply/q" + std::to_string(qos), "cd-" + std::to_string(qos)),
                              0);
            });
            poll_until(mgr, [&] { return s.messages.size() >= 3 && s.count(NetMqttPubrel) == 1; });

            // Device to broker, each QoS, with correlation data and a response topic.
            for (int qos = 0; qos <= 2; qos++)
                EXPECT_TRUE(s.publish(
                    "dev/out/q" + std::to_string(qos), "from device " + std::to_string(qos), qos,
                    "answer/" + std::to_string(qos), "cid\xff" + std::to_string(qos)));
            poll_until(mgr,
                       [&] { return s.count(NetMqttPuback) == 1 && s.count(NetMqttPubcomp) == 1; });
            EXPECT_EQ(s.count(NetMqttPubrec), 1);

            // The device's own pings (the keep-alive field is 0: nobody else pings).
            net_mqtt_ping(s.conn);
            poll_until(mgr, [&] { return s.count(NetMqttPingresp) == 1; });
            net_mqtt_disconnect(s.conn, 0);
            poll_until(mgr, [&] { return s.closed; });
            net_mgr_free(mgr);
        },
        real_clock());

    std::map<std::string, MqttSession::Message> got;
    for (const auto& m : s.messages) got[m.topic] = m;
    ASSERT_EQ(got.size(), 3u) << "each message once, a QoS 2 message too";
    EXPECT_EQ(s.messages.size(), 3u);
    for (int qos = 0; qos <= 2; qos++) {
        const auto& m = got["dev/in/q" + std::to_string(qos)];
        EXPECT_EQ(m.payload, "to device " + std::to_string(qos));
        EXPECT_EQ(m.qos, qos);
        EXPECT_EQ(m.response_topic, "reply/q" + std::to_string(qos));
        EXPECT_EQ(m.correlation, "cd-" + std::to_string(qos));
    }
    std::string lines = sub.lines();
    for (int qos = 0; qos <= 2; qos++) {
        std::string line = "dev/out/q" + std::to_string(qos) + "|from device " +
                           std::to_string(qos) + "|answer/" + std::to_string(qos) + "|" +
                           "cid\xff" + std::to_string(qos) + "|" + std::to_string(qos);
        EXPECT_NE(lines.find(line), std::string::npos) << line << "\nin:\n" << lines;
    }
    std::string log = broker.log();
    // The CONNECT as the broker saw it: MQTT 5, clean start, keep-alive 0, the user name.
    EXPECT_NE(log.find("as plim-test (p5, c1, k0, u'ZedoDuz device 1')"), std::string::npos) << log;
    // Both QoS 2 flows ran to their end.
    EXPECT_NE(log.find("Received PUBCOMP from plim-test"), std::string::npos);
    EXPECT_NE(log.find("Received PUBREL from plim-test"), std::string::npos);
}

TEST(NetMqtt, LargeMessagesAndThePacketLimit) {
    ScratchDir dir;
    TestPki pki(dir.path);
    Broker broker(pki, pki.ca_pem, dir.path);
    ASSERT_TRUE(broker.up()) << broker.log();
    std::string big(1000000, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + (i * 7) % 26);
    write_file(dir.path + "/big.bin", big);

    MqttSession s;
    run_firmware(
        [&] {
            NetMgr* mgr = net_mgr_alloc();
            s.connect(mgr, broker.plain_url());
            poll_until(mgr, [&] { return s.open || s.closed; });
            ASSERT_TRUE(s.open) << s.error;
            net_mqtt_subscribe(s.conn, net_str_from("dev/in/#"), 2);
            poll_until(mgr, [&] { return !s.subacks.empty(); });
            // A message far larger than a receive buffer arrives whole.
            while_polling(mgr, [&] {
                EXPECT_EQ(publish(broker, "dev/in/big", "", 1, "", "", dir.path + "/big.bin"), 0);
            });
            poll_until(mgr, [&] { return !s.messages.empty(); });
            // One the same size goes out; one above the limit is refused before it is sent.
            EXPECT_TRUE(s.publish("dev/out/big", big, 1));
            std::string too_big(NET_MQTT_MAX_PACKET, 'x');
            EXPECT_FALSE(s.publish("dev/out/huge", too_big, 1));
            poll_until(mgr, [&] { return s.count(NetMqttPuback) == 1; });
            EXPECT_TRUE(s.open) << "a refused message leaves the connection up";
            net_mqtt_disconnect(s.conn, 0);
            poll_until(mgr, [&] { return s.closed; });
            net_mgr_free(mgr);
        },
        real_clock());
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_TRUE(s.messages[0].payload == big);
    EXPECT_NE(firmware_log().find("above the packet limit"), std::string::npos);
    EXPECT_NE(broker.log().find("'dev/out/big', ... (1000000 bytes)"), std::string::npos);
    EXPECT_EQ(broker.log().find("dev/out/huge"), std::string::npos);
}

// A broker that ignores the limit the client announced: the client ends the connection as soon
// as a packet's length field shows it, with a clear error.
TEST(NetMqtt, PacketAboveTheLimitFromTheBroker) {
    ScratchDir dir;
    uint16_t port = free_port(kPeerIp);
    HostProcess fake({"/usr/bin/python3", "-c",
                      "import socket,time\n"
                      "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                      "s.bind(('127.0.0.2'," +
                          std::to_string(port) +
                          "));s.listen(4)\n"
                          "while True:\n"
                          " c,_=s.accept();c.settimeout(5)\n"
                          " try:\n"
                          "  if not c.recv(4096): continue\n"
                          // CONNACK, then a PUBLISH head announcing 2 MB.
                          "  c.sendall(bytes([0x20,3,0,0,0,0x30,0x80,0x89,0x7a]))\n"
                          "  time.sleep(3)\n"
                          " except Exception: pass\n"
                          " c.close()\n"},
                     dir.path + "/fake.log");
    ASSERT_TRUE(wait_port(kPeerIp, port));
    MqttSession s;
    run_firmware(
        [&] {
            NetMgr* mgr = net_mgr_alloc();
            s.connect(mgr, "mqtt://" + std::string(kPeerIp) + ":" + std::to_string(port));
            poll_until(mgr, [&] { return s.closed; });
            net_mgr_free(mgr);
        },
        real_clock());
    EXPECT_EQ(s.connack_reason, 0);
    EXPECT_EQ(s.error, "MQTT packet above the 1048576-byte limit");
}

// A CONNECT the codec cannot write (a client id above 65535 bytes) fails at once with a clear
// error, instead of leaving a connection that never speaks.
TEST(NetMqtt, ConnectThatCannotBeWrittenFailsAtOnce) {
    std::string long_id(70000, 'c');
    uint16_t port = free_port(kPeerIp);
    MqttSession s;
    run_firmware(
        [&] {
            NetMgr* mgr = net_mgr_alloc();
            s.connect(mgr, "mqtt://" + std::string(kPeerIp) + ":" + std::to_string(port),
                      long_id.c_str());
            poll_until(mgr, [&] { return s.closed; });
            net_mgr_free(mgr);
        },
        real_clock());
    EXPECT_EQ(s.error, "MQTT CONNECT fields too long");
    EXPECT_EQ(s.connack_reason, -1);
}

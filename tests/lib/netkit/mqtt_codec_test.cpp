// The MQTT 5 codec: the client's packets byte for byte, the broker's packets decoded (and every
// malformed form refused), incomplete input at every cut, and the packet-size limit.

#include <gtest/gtest.h>
#include <netkit/net_mqtt_codec.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list) b.push_back(uint8_t(v));
    return b;
}

template <typename Encode>
Bytes encoded(Encode encode) {
    size_t size = encode(nullptr, 0);
    Bytes out(size);
    if (size) {
        EXPECT_EQ(encode(out.data(), out.size()), size);
    }
    return out;
}

std::string str(NetStr s) {
    return std::string(s.ptr, s.len);
}

NetStr ns(const char* text) {
    return net_str_from(text);
}

}  // namespace

TEST(MqttCodec, ClientPacketsByteForByte) {
    NetMqttConnectOpts connect = {"dev-1", "user", "", 0, true};
    EXPECT_EQ(
        encoded([&](uint8_t* o, size_t n) { return net_mqtt_encode_connect(&connect, o, n); }),
        bytes({0x10, 32, 0, 4, 'M', 'Q', 'T', 'T', 5, 0x82, 0, 0,
               // properties: Receive Maximum 64, Maximum Packet Size 1 MiB
               8, 0x21, 0, 64, 0x27, 0, 0x10, 0, 0, 0, 5, 'd', 'e', 'v', '-', '1', 0, 4, 'u', 's',
               'e', 'r'}))
        << "no password flag or field for an empty password";
    connect = {"c", nullptr, "pw", 600, false};
    Bytes with_password =
        encoded([&](uint8_t* o, size_t n) { return net_mqtt_encode_connect(&connect, o, n); });
    EXPECT_EQ(with_password[9], 0x40);
    EXPECT_EQ(with_password[10], 600 >> 8);
    EXPECT_EQ(with_password[11], 600 & 0xFF);

    NetMqttPublishOpts publish = {ns("a/b"), ns("hi"), 1, false, ns(""), ns("\x01\x02")};
    EXPECT_EQ(encoded([&](uint8_t* o, size_t n) {
                  return net_mqtt_encode_publish(&publish, 7, false, o, n);
              }),
              bytes({0x32, 15, 0, 3, 'a', '/', 'b', 0, 7, 5, 0x09, 0, 2, 1, 2, 'h', 'i'}));
    publish = {ns("t"), ns(""), 0, true, ns("r"), ns("")};
    EXPECT_EQ(encoded([&](uint8_t* o, size_t n) {
                  return net_mqtt_encode_publish(&publish, 0, true, o, n);
              }),
              bytes({0x31, 8, 0, 1, 't', 4, 0x08, 0, 1, 'r'}))
        << "QoS 0: no packet id, no DUP flag";
    EXPECT_EQ(encoded([](uint8_t* o, size_t n) {
                  return net_mqtt_encode_subscribe(ns("d/#"), 2, 1, o, n);
              }),
              bytes({0x82, 9, 0, 1, 0, 0, 3, 'd', '/', '#', 2}));
    EXPECT_EQ(encoded([](uint8_t* o, size_t n) {
                  return net_mqtt_encode_ack(NetMqttPubrel, 0x1234, 0, o, n);
              }),
              bytes({0x62, 2, 0x12, 0x34}));
    EXPECT_EQ(encoded([](uint8_t* o, size_t n) {
                  return net_mqtt_encode_ack(NetMqttPuback, 1, 0x10, o, n);
              }),
              bytes({0x40, 3, 0, 1, 0x10}));
    EXPECT_EQ(encoded([](uint8_t* o, size_t n) {
                  return net_mqtt_encode_simple(NetMqttPingreq, 0, o, n);
              }),
              bytes({0xC0, 0}));
    EXPECT_EQ(encoded([](uint8_t* o, size_t n) {
                  return net_mqtt_encode_simple(NetMqttDisconnect, 0x04, o, n);
              }),
              bytes({0xE0, 1, 4}));

    // A buffer too small is left untouched; the size needed comes back.
    uint8_t small[4] = {9, 9, 9, 9};
    EXPECT_EQ(net_mqtt_encode_subscribe(ns("d/#"), 2, 1, small, sizeof small), 11u);
    EXPECT_EQ(small[0], 9);
}

TEST(MqttCodec, OptionsThatMakeNoPacket) {
    std::string big_topic(70000, 't');
    NetMqttPublishOpts cases[] = {
        {ns("t"), ns("m"), 3, false, ns(""), ns("")},  // QoS 3
        {ns("t"), ns("m"), 1, false, ns(""), ns("")},  // QoS 1 with id 0 (below)
        {ns(""), ns("m"), 0, false, ns(""), ns("")},   // no topic
        {NetStr{big_topic.data(), big_topic.size()}, ns("m"), 0, false, ns(""), ns("")},
    };
    for (const NetMqttPublishOpts& opts : cases)
        EXPECT_EQ(net_mqtt_encode_publish(&opts, 0, false, nullptr, 0), 0u);
    // The packet limit: a message that fits exactly, and one byte more.
    std::string message(NET_MQTT_MAX_PACKET - 8, 'm');  // 4 bytes of head, 4 of topic
    NetMqttPublishOpts at_limit = {
        ns("t"), NetStr{message.data(), message.size()}, 0, false, ns(""), ns("")};
    EXPECT_EQ(net_mqtt_encode_publish(&at_limit, 0, false, nullptr, 0),
              size_t(NET_MQTT_MAX_PACKET));
    message.push_back('m');
    at_limit.message = NetStr{message.data(), message.size()};
    EXPECT_EQ(net_mqtt_encode_publish(&at_limit, 0, false, nullptr, 0), 0u);
}

TEST(MqttCodec, BrokerPacketsDecode) {
    NetMqttPacket p;
    Bytes connack = bytes({0x20, 3, 1, 0x87, 0});
    ASSERT_EQ(net_mqtt_parse(connack.data(), connack.size(), 1024, &p), 5);
    EXPECT_EQ(p.type, NetMqttConnack);
    EXPECT_EQ(p.reason, 0x87);
    EXPECT_EQ(p.connack_flags, 1);

    Bytes publish =
        bytes({0x35, 26, 0, 3, 'a', '/', 'b', 0, 9,
               // properties: response topic "rt", correlation data 0xAB 0x00,
               // a user property
               16, 0x08, 0, 2, 'r', 't', 0x09, 0, 2, 0xAB, 0, 0x26, 0, 1, 'k', 0, 0, 'h', 'i'});
    ASSERT_EQ(net_mqtt_parse(publish.data(), publish.size(), 1024, &p), long(publish.size()));
    EXPECT_EQ(p.type, NetMqttPublish);
    EXPECT_EQ(p.qos, 2);
    EXPECT_TRUE(p.retain);
    EXPECT_FALSE(p.dup);
    EXPECT_EQ(p.id, 9);
    EXPECT_EQ(str(p.topic), "a/b");
    EXPECT_EQ(str(p.response_topic), "rt");
    EXPECT_EQ(str(p.correlation_data), std::string("\xAB\0", 2));
    EXPECT_EQ(str(p.payload), "hi");

    Bytes suback = bytes({0x90, 5, 0, 3, 0, 2, 0x80});
    ASSERT_EQ(net_mqtt_parse(suback.data(), suback.size(), 1024, &p), 7);
    EXPECT_EQ(p.id, 3);
    EXPECT_EQ(str(p.payload), "\x02\x80") << "one reason byte per topic filter";

    struct Short {
        Bytes packet;
        NetMqttType type;
        uint8_t reason;
    } shorts[] = {
        {bytes({0x40, 2, 0, 1}), NetMqttPuback, 0},           // reason left out
        {bytes({0x50, 3, 0, 1, 0x10}), NetMqttPubrec, 0x10},  // properties left out
        {bytes({0x62, 4, 0, 1, 0x92, 0}), NetMqttPubrel, 0x92},
        {bytes({0x70, 2, 0, 1}), NetMqttPubcomp, 0},
        {bytes({0xC0, 0}), NetMqttPingreq, 0},
        {bytes({0xD0, 0}), NetMqttPingresp, 0},
        {bytes({0xE0, 0}), NetMqttDisconnect, 0},
        {bytes({0xE0, 1, 0x8E}), NetMqttDisconnect, 0x8E},
    };
    for (const Short& s : shorts) {
        ASSERT_EQ(net_mqtt_parse(s.packet.data(), s.packet.size(), 1024, &p),
                  long(s.packet.size()));
        EXPECT_EQ(p.type, s.type);
        EXPECT_EQ(p.reason, s.reason);
    }
}

TEST(MqttCodec, MalformedPacketsAreRefused) {
    const Bytes bad[] = {
        bytes({0x00, 0}),                            // type 0
        bytes({0x10, 0}),                            // CONNECT is never sent to a client
        bytes({0x82, 2, 0, 1}),                      // nor SUBSCRIBE
        bytes({0x36, 5, 0, 1, 't', 0, 1}),           // QoS 3
        bytes({0x38, 4, 0, 1, 't', 0}),              // DUP on QoS 0
        bytes({0x32, 5, 0, 1, 't', 0, 0}),           // packet id 0
        bytes({0x30, 3, 0, 0, 0}),                   // empty topic
        bytes({0x30, 4, 0, 1, 0, 0}),                // NUL in the topic
        bytes({0x30, 5, 0, 1, 't', 5, 1}),           // properties longer than the packet
        bytes({0x30, 6, 0, 1, 't', 2, 0x7F, 0}),     // unknown property
        bytes({0x30, 7, 0, 1, 't', 3, 0x23, 0, 1}),  // topic alias (the client allows none)
        bytes({0x30, 7, 0, 1, 't', 3, 0x08, 0, 5}),  // response topic cut short
        bytes({0x60, 2, 0, 1}),                      // PUBREL without its flag bits
        bytes({0x41, 2, 0, 1}),                      // PUBACK with flag bits
        bytes({0x40, 5, 0, 1, 0, 5, 0}),             // property block overruns
        bytes({0xD0, 1, 0}),                         // PINGRESP with a body
        bytes({0x90, 3, 0, 1, 0}),                   // SUBACK without reason codes
        bytes({0x20, 3, 2, 0, 0}),                   // CONNACK with reserved flag bits
        bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 1}),    // five-byte length
    };
    for (const Bytes& b : bad) {
        NetMqttPacket p;
        EXPECT_EQ(net_mqtt_parse(b.data(), b.size(), NET_MQTT_MAX_PACKET * 300, &p),
                  NetMqttParseBad)
            << "packet starting " << int(b[0]) << " of " << b.size() << " bytes";
    }
}

TEST(MqttCodec, IncompleteAtEveryCutAndTheSizeLimit) {
    NetMqttPublishOpts opts = {ns("dev/x"), ns("payload"), 2, false, ns("reply"), ns("cd")};
    Bytes packet = encoded(
        [&](uint8_t* o, size_t n) { return net_mqtt_encode_publish(&opts, 42, true, o, n); });
    NetMqttPacket p;
    for (size_t cut = 0; cut < packet.size(); cut++)
        EXPECT_EQ(net_mqtt_parse(packet.data(), cut, 1024, &p), NetMqttParseIncomplete) << cut;
    // What the encoder writes, the decoder reads back.
    ASSERT_EQ(net_mqtt_parse(packet.data(), packet.size(), 1024, &p), long(packet.size()));
    EXPECT_EQ(str(p.topic), "dev/x");
    EXPECT_EQ(str(p.payload), "payload");
    EXPECT_EQ(str(p.response_topic), "reply");
    EXPECT_EQ(str(p.correlation_data), "cd");
    EXPECT_EQ(p.id, 42);
    EXPECT_TRUE(p.dup);

    // A head announcing one byte over the limit is refused before the body arrives.
    size_t rem = NET_MQTT_MAX_PACKET - 4 + 1;  // after a 4-byte fixed header
    Bytes head =
        bytes({0x30, int(rem & 0x7F) | 0x80, int((rem >> 7) & 0x7F) | 0x80, int(rem >> 14)});
    EXPECT_EQ(net_mqtt_parse(head.data(), head.size(), NET_MQTT_MAX_PACKET, &p),
              NetMqttParseTooLarge);
    head[1]--;  // exactly at the limit: waits for the rest
    EXPECT_EQ(net_mqtt_parse(head.data(), head.size(), NET_MQTT_MAX_PACKET, &p),
              NetMqttParseIncomplete);
}

// libFuzzer target: bytes as a broker sends them to the cloud client, cut into packets by the
// MQTT decoder. Every slice must lie inside the packet, and every PUBLISH must come back the
// same through the encoder (what the client forwards is what it read).
#include <netkit/net_mqtt_codec.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_target.h"

namespace {

void check_slice(const NetMqttPacket& p, NetStr s) {
    const char* base = p.packet.ptr;
    if (s.len && (s.ptr < base || s.ptr + s.len > base + p.packet.len)) abort();
}

bool same(NetStr a, NetStr b) {
    return a.len == b.len && (a.len == 0 || memcmp(a.ptr, b.ptr, a.len) == 0);
}

void round_trip(const NetMqttPacket& p) {
    NetMqttPublishOpts opts = {p.topic,  p.payload,        p.qos,
                               p.retain, p.response_topic, p.correlation_data};
    size_t size = net_mqtt_encode_publish(&opts, p.id, p.dup, nullptr, 0);
    if (size == 0) abort();  // whatever decoded within the limit must encode
    std::vector<uint8_t> out(size);
    if (net_mqtt_encode_publish(&opts, p.id, p.dup, out.data(), out.size()) != size) abort();
    NetMqttPacket q;
    if (net_mqtt_parse(out.data(), out.size(), NET_MQTT_MAX_PACKET, &q) != long(size)) abort();
    if (!same(q.topic, p.topic) || !same(q.payload, p.payload) ||
        !same(q.response_topic, p.response_topic) ||
        !same(q.correlation_data, p.correlation_data) || q.qos != p.qos || q.id != p.id ||
        q.retain != p.retain || q.dup != p.dup)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t used = 0;
    while (used < size) {
        NetMqttPacket p;
        long n = net_mqtt_parse(data + used, size - used, NET_MQTT_MAX_PACKET, &p);
        if (n <= 0) break;
        if (size_t(n) > size - used || p.packet.len != size_t(n)) abort();
        for (NetStr s : {p.topic, p.props, p.payload, p.response_topic, p.correlation_data})
            check_slice(p, s);
        if (p.type == NetMqttPublish) round_trip(p);
        used += size_t(n);
    }
    return 0;
}

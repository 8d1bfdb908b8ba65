/*
 * Runs the client side of an MQTT 5 connection on the kit's connection layer. kMqtt hooks attach,
 * receive and detach into a connection, and the public calls queue encoded packets into its send
 * buffer. Incoming bytes go through mqtt_recv, which cuts the receive buffer into packets
 * (gathering oversized ones in a vector of their own) and decodes each with net_mqtt_parse. It
 * then passes each packet to handle, which raises events and queues acknowledgements. The owner's
 * handler may close the connection during any event, so each step rechecks is_open before it goes
 * on.
 */
#include "net_mqtt.h"

#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/cpp_alloc.h>
#include <vemi/core/log.h>

#include <algorithm>

#include "net_mgr_internal.h"

#define TAG "NetMqtt"

namespace {

// Per-connection state that mqtt_attach hangs on proto_state and mqtt_detach frees. handle keeps
// qos2_open at or below NET_MQTT_RECEIVE_MAXIMUM identifiers.
struct ClientState {
    // A packet too large for the receive buffer gathers here (exactly its size, freed after).
    vemi::vector<uint8_t> big;
    // Announced length of the packet being gathered into big; mqtt_recv treats 0 as no gather
    // under way.
    size_t big_size;
    vemi::vector<uint16_t> qos2_open;  // incoming QoS 2 messages delivered, awaiting PUBREL
    // Last packet identifier handed out by next_id.
    uint16_t next_id;
};

ClientState* state_of(NetConnImpl* c) {
    return static_cast<ClientState*>(c->proto_state);
}

void mqtt_attach(NetConnImpl* c) {
    c->proto_state = vemi_new<ClientState>();
}

void mqtt_detach(NetConnImpl* c) {
    // Clearing the pointer afterwards makes a second detach do nothing.
    if (c->proto_state) vemi_delete(state_of(c));
    c->proto_state = nullptr;
}

void mqtt_recv(NetConnImpl* c);
// The address of this table marks a connection as MQTT: is_open and mqtt_conn compare c->proto
// against it. Only the attach, receive and detach hooks are set.
const NetProtocol kMqtt = {mqtt_attach, mqtt_recv, nullptr, nullptr, mqtt_detach, nullptr, nullptr};

bool is_open(NetConnImpl* c) {
    // False for null, for connections of another protocol, and for any connection closed or set to
    // close, so nothing more is handled or queued once the owner or fail() ends it.
    return c && c->proto == &kMqtt && !c->closed && !c->close_now && !c->close_after_send;
}

// Appends one encoded packet to the send buffer, written in place.
template <typename Encode>
bool queue(NetConnImpl* c, Encode encode_into) {
    // The encoder runs twice: first with no buffer, to learn the length (0 meaning no valid
    // packet, so nothing is queued), then into the room reserved at the end of send.
    size_t size = encode_into(nullptr, 0);
    if (size == 0) return false;
    net_buf_reserve(&c->send, size);
    encode_into(c->send.data + c->send.len, size);
    c->send.len += size;
    return true;
}

void send_ack(NetConnImpl* c, NetMqttType type, uint16_t id) {
    // Acknowledgements always carry reason 0, which the encoder leaves out of the packet.
    queue(c,
          [&](uint8_t* out, size_t size) { return net_mqtt_encode_ack(type, id, 0, out, size); });
}

void fail(NetConnImpl* c, const char* text) {
    VEMI_LOG_E(TAG, "%s", text);
    net_conn_emit(c, NetEventError, const_cast<char*>(text));
    // From here on is_open is false, so the loops in handle and mqtt_recv stop.
    c->close_now = true;
}

// What the client does for one packet; false when the connection ends.
bool handle(NetConnImpl* c, NetMqttPacket* pkt) {
    // The owner sees every packet before the built-in handling; its handler may close the
    // connection, so state is touched only after is_open.
    net_conn_emit(c, NetEventMqttCmd, pkt);
    if (!is_open(c)) return false;
    ClientState* st = state_of(c);
    switch (pkt->type) {
        case NetMqttConnack:
            net_conn_emit(c, NetEventMqttOpen, pkt);
            break;
        case NetMqttPublish:
            if (pkt->qos == 2) {
                auto& open = st->qos2_open;
                // An identifier still open means the broker repeated a message whose PUBREL has
                // not come yet: it gets another PUBREC but is not delivered again.
                if (std::find(open.begin(), open.end(), pkt->id) != open.end()) {
                    send_ack(c, NetMqttPubrec, pkt->id);  // a repeat: delivered already
                    break;
                }
                // A new identifier beyond the limit announced in CONNECT ends the connection.
                if (open.size() >= NET_MQTT_RECEIVE_MAXIMUM) {
                    fail(c, "MQTT broker exceeded the receive maximum");
                    return false;
                }
                open.push_back(pkt->id);
            }
            net_conn_emit(c, NetEventMqttMsg, pkt);
            if (!is_open(c)) return false;
            // Acknowledged only after delivery, and only if the message handler left the
            // connection open.
            if (pkt->qos == 1) send_ack(c, NetMqttPuback, pkt->id);
            if (pkt->qos == 2) send_ack(c, NetMqttPubrec, pkt->id);
            break;
        case NetMqttPubrec:
            // Reason codes of 0x80 and above report failure, and then no PUBREL follows.
            if (pkt->reason < 0x80) send_ack(c, NetMqttPubrel, pkt->id);
            break;
        case NetMqttPubrel: {
            auto& open = st->qos2_open;
            // PUBCOMP is sent even when the identifier was not open.
            open.erase(std::remove(open.begin(), open.end(), pkt->id), open.end());
            send_ack(c, NetMqttPubcomp, pkt->id);
            break;
        }
        default:
            break;
    }
    return is_open(c);
}

// The size a packet's fixed header announces; 0 while the header is incomplete.
size_t announced_size(const uint8_t* data, size_t len) {
    // Reads at most four length bytes after the first byte. For example 0x30 0x80 0x01: rem = 1 <<
    // 7 = 128, so the result is 1 + 2 + 128 = 131.
    size_t rem = 0;
    for (size_t i = 1; i < len && i <= 4; i++) {
        rem |= size_t(data[i] & 0x7F) << (7 * (i - 1));
        if (!(data[i] & 0x80)) return i + 1 + rem;
    }
    return 0;
}

// Packets above this wait in a buffer of their own instead of the receive buffer.
constexpr size_t kGatherAbove = NET_CONN_RECV_LIMIT / 2;

// Decodes and handles one whole packet; false when the connection ends.
bool take_packet(NetConnImpl* c, const uint8_t* data, size_t len, long* used) {
    NetMqttPacket pkt;
    long n = net_mqtt_parse(data, len, NET_MQTT_MAX_PACKET, &pkt);
    *used = n;
    // An incomplete packet is not a failure: *used is 0 and the caller decides whether to wait or
    // gather.
    if (n == NetMqttParseIncomplete) return true;
    if (n == NetMqttParseTooLarge) {
        fail(c, "MQTT packet above the 1048576-byte limit");
        return false;
    }
    if (n < 0) {
        fail(c, "MQTT packet malformed");
        return false;
    }
    return handle(c, &pkt);
}

void mqtt_recv(NetConnImpl* c) {
    ClientState* st = state_of(c);
    // Bytes are removed from recv only once, after the loop, so every pointer into recv stays
    // valid while packets are handled.
    size_t used = 0;  // bytes of recv handled
    while (is_open(c)) {
        if (st->big_size) {
            // While gathering, copy only what the packet still lacks. If recv runs out first, stop
            // and wait for more.
            size_t take = std::min(st->big_size - st->big.size(), c->recv.len - used);
            st->big.insert(st->big.end(), c->recv.data + used, c->recv.data + used + take);
            used += take;
            if (st->big.size() < st->big_size) break;
            vemi::vector<uint8_t> packet;
            // The swap leaves big empty and hands its storage to packet, which frees it at the end
            // of this pass.
            packet.swap(st->big);
            st->big_size = 0;
            long n;
            if (!take_packet(c, packet.data(), packet.size(), &n)) return;
            continue;
        }
        if (used == c->recv.len) break;
        const uint8_t* data = c->recv.data + used;
        size_t len = c->recv.len - used;
        long n;
        if (!take_packet(c, data, len, &n)) return;
        if (n > 0) {
            used += size_t(n);
            continue;
        }
        // Incomplete: a header that is itself incomplete (size 0) or a packet no larger than
        // kGatherAbove waits in recv. A larger one switches to gather mode, and the next pass
        // copies into big what recv already holds.
        size_t size = announced_size(data, len);
        if (size <= kGatherAbove) break;  // the rest follows into recv
        st->big_size = size;
        st->big.reserve(size);
    }
    // Drops the handled bytes from the front of recv, but only while the connection is still MQTT
    // and not closed.
    if (c->proto == &kMqtt && !c->closed) net_buf_remove(&c->recv, 0, used);
}

NetConnImpl* mqtt_conn(NetConn* conn) {
    NetConnImpl* c = static_cast<NetConnImpl*>(conn);
    vemi_check(c && c->proto == &kMqtt, "not an MQTT connection");
    return c;
}

uint16_t next_id(ClientState* st) {
    // Skips 0, which means no identifier: after 65535 comes 1.
    if (++st->next_id == 0) st->next_id = 1;
    return st->next_id;
}

}  // namespace

NetConn* net_mqtt_connect(NetMgr* mgr, const char* url, const NetMqttConnectOpts* opts,
                          NetEventHandler fn, void* fn_data) {
    vemi_check(opts && opts->client_id, "MQTT connection without a client id");
    // A CONNECT that cannot be written fails before any socket opens: a connection without it
    // would only sit there until the broker gives up on it.
    if (net_mqtt_encode_connect(opts, nullptr, 0) == 0) {
        const char* why = "MQTT CONNECT fields too long";
        VEMI_LOG_E(TAG, "%s", why);
        return net_mgr_connect_refused(mgr, fn, fn_data, &kMqtt, why);
    }
    NetConnImpl* c = static_cast<NetConnImpl*>(net_mgr_connect_with(mgr, url, fn, fn_data, &kMqtt));
    // Waits in the send buffer until TCP (and TLS) are up.
    queue(c, [&](uint8_t* out, size_t size) { return net_mqtt_encode_connect(opts, out, size); });
    return c;
}

bool net_mqtt_publish(NetConn* conn, const NetMqttPublishOpts* opts, uint16_t* id) {
    NetConnImpl* c = static_cast<NetConnImpl*>(conn);
    vemi_check(opts && opts->qos <= 2, "MQTT publish without options or with QoS above 2");
    if (!is_open(c)) return false;
    // QoS 0 uses identifier 0 and leaves the counter alone.
    uint16_t packet_id = opts->qos ? next_id(state_of(c)) : 0;
    if (!queue(c, [&](uint8_t* out, size_t size) {
            return net_mqtt_encode_publish(opts, packet_id, false, out, size);
        })) {
        VEMI_LOG_E(TAG, "MQTT message of %zu bytes to %.*s refused: above the packet limit",
                   opts->message.len, int(opts->topic.len), opts->topic.ptr);
        return false;
    }
    if (id) *id = packet_id;
    return true;
}

uint16_t net_mqtt_subscribe(NetConn* conn, NetStr topic, uint8_t qos) {
    NetConnImpl* c = static_cast<NetConnImpl*>(conn);
    vemi_check(qos <= 2, "MQTT subscription with QoS above 2");
    if (!is_open(c)) return 0;
    // The counter advances before encoding, so a refused subscription still uses up an identifier.
    uint16_t id = next_id(state_of(c));
    if (!queue(c, [&](uint8_t* out, size_t size) {
            return net_mqtt_encode_subscribe(topic, qos, id, out, size);
        }))
        return 0;
    return id;
}

void net_mqtt_ping(NetConn* conn) {
    NetConnImpl* c = mqtt_conn(conn);
    if (!is_open(c)) return;
    queue(c, [](uint8_t* out, size_t size) {
        return net_mqtt_encode_simple(NetMqttPingreq, 0, out, size);
    });
}

void net_mqtt_pong(NetConn* conn) {
    NetConnImpl* c = mqtt_conn(conn);
    if (!is_open(c)) return;
    queue(c, [](uint8_t* out, size_t size) {
        return net_mqtt_encode_simple(NetMqttPingresp, 0, out, size);
    });
}

void net_mqtt_disconnect(NetConn* conn, uint8_t reason) {
    NetConnImpl* c = mqtt_conn(conn);
    if (!is_open(c)) return;
    queue(c, [&](uint8_t* out, size_t size) {
        return net_mqtt_encode_simple(NetMqttDisconnect, reason, out, size);
    });
    // close_after_send also makes is_open false, so nothing more is queued after DISCONNECT.
    c->close_after_send = true;
}

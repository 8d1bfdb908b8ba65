#include "net_mqtt.h"

#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/cpp_alloc.h>
#include <vemi/core/log.h>

#include <algorithm>

#include "net_mgr_internal.h"

#define TAG "NetMqtt"

namespace {

// Incoming QoS 2 messages the broker may have open at once (announced as Receive Maximum).
constexpr uint16_t kReceiveMaximum = 64;
constexpr uint8_t kPropReceiveMaximum = 0x21;
constexpr uint8_t kPropMaximumPacketSize = 0x27;
constexpr uint8_t kPropTopicAlias = 0x23;

// ---- decoding ----

class Reader {
   public:
    Reader(const uint8_t* p, size_t len) : p_(p), end_(p + len) {}
    size_t left() const { return size_t(end_ - p_); }
    const uint8_t* pos() const { return p_; }
    bool u8(uint8_t* v) {
        if (left() < 1) return false;
        *v = *p_++;
        return true;
    }
    bool u16(uint16_t* v) {
        if (left() < 2) return false;
        *v = uint16_t(p_[0] << 8 | p_[1]);
        p_ += 2;
        return true;
    }
    bool u32(uint32_t* v) {
        if (left() < 4) return false;
        *v = uint32_t(p_[0]) << 24 | uint32_t(p_[1]) << 16 | uint32_t(p_[2]) << 8 | p_[3];
        p_ += 4;
        return true;
    }
    bool varint(uint32_t* v) {
        uint32_t value = 0;
        for (int i = 0; i < 4; i++) {
            uint8_t b;
            if (!u8(&b)) return false;
            value |= uint32_t(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) {
                *v = value;
                return true;
            }
        }
        return false;
    }
    bool bytes(size_t n, NetStr* out) {
        if (left() < n) return false;
        *out = NetStr{reinterpret_cast<const char*>(p_), n};
        p_ += n;
        return true;
    }
    // A two-byte length and that many bytes (UTF-8 texts and binary data alike).
    bool prefixed(NetStr* out) {
        uint16_t n;
        return u16(&n) && bytes(n, out);
    }

   private:
    const uint8_t* p_;
    const uint8_t* end_;
};

enum class PropKind { Byte, Two, Four, Varint, Text, Binary, Pair };

// The form of each property a broker may send; 0 marks an unknown identifier.
bool prop_kind(uint32_t id, PropKind* kind) {
    switch (id) {
        case 0x01: case 0x17: case 0x19: case 0x24: case 0x25: case 0x28: case 0x29: case 0x2A:
            *kind = PropKind::Byte;
            return true;
        case 0x13: case 0x21: case 0x22: case 0x23:
            *kind = PropKind::Two;
            return true;
        case 0x02: case 0x11: case 0x18: case 0x27:
            *kind = PropKind::Four;
            return true;
        case 0x0B:
            *kind = PropKind::Varint;
            return true;
        case 0x03: case 0x08: case 0x12: case 0x15: case 0x1A: case 0x1C: case 0x1F:
            *kind = PropKind::Text;
            return true;
        case 0x09: case 0x16:
            *kind = PropKind::Binary;
            return true;
        case 0x26:
            *kind = PropKind::Pair;
            return true;
        default:
            return false;
    }
}

// Reads the property block (length and entries), checking each entry's form.
bool read_props(Reader& r, NetMqttPacket* out) {
    uint32_t len;
    NetStr block;
    if (!r.varint(&len) || !r.bytes(len, &block)) return false;
    out->props = block;
    Reader p(reinterpret_cast<const uint8_t*>(block.ptr), block.len);
    while (p.left()) {
        uint32_t id;
        PropKind kind;
        if (!p.varint(&id) || !prop_kind(id, &kind)) return false;
        uint8_t b;
        uint16_t w;
        uint32_t d;
        NetStr s, s2;
        bool ok = false;
        switch (kind) {
            case PropKind::Byte:
                ok = p.u8(&b);
                break;
            case PropKind::Two:
                ok = p.u16(&w);
                break;
            case PropKind::Four:
                ok = p.u32(&d);
                break;
            case PropKind::Varint:
                ok = p.varint(&d);
                break;
            case PropKind::Text:
            case PropKind::Binary:
                ok = p.prefixed(&s);
                break;
            case PropKind::Pair:
                ok = p.prefixed(&s) && p.prefixed(&s2);
                break;
        }
        if (!ok) return false;
        if (id == NET_MQTT_PROP_RESPONSE_TOPIC) out->response_topic = s;
        if (id == NET_MQTT_PROP_CORRELATION_DATA) out->correlation_data = s;
        if (id == kPropTopicAlias) return false;  // never allowed to the client (maximum 0)
    }
    return true;
}

// The reason code and properties that acknowledgements, DISCONNECT and AUTH may leave out.
bool read_reason_and_props(Reader& r, NetMqttPacket* out) {
    if (r.left() == 0) return true;
    if (!r.u8(&out->reason)) return false;
    if (r.left() == 0) return true;
    return read_props(r, out) && r.left() == 0;
}

bool parse_body(Reader& r, NetMqttPacket* out) {
    switch (out->type) {
        case NetMqttConnack:
            if (out->flags) return false;
            return r.u8(&out->connack_flags) && (out->connack_flags & 0xFE) == 0 &&
                   r.u8(&out->reason) && read_props(r, out) && r.left() == 0;
        case NetMqttPublish: {
            out->qos = (out->flags >> 1) & 3;
            out->dup = out->flags & 8;
            out->retain = out->flags & 1;
            if (out->qos == 3 || (out->qos == 0 && out->dup)) return false;
            if (!r.prefixed(&out->topic) || out->topic.len == 0 ||
                memchr(out->topic.ptr, 0, out->topic.len))
                return false;
            if (out->qos && (!r.u16(&out->id) || out->id == 0)) return false;
            if (!read_props(r, out)) return false;
            return r.bytes(r.left(), &out->payload);
        }
        case NetMqttPuback:
        case NetMqttPubrec:
        case NetMqttPubrel:
        case NetMqttPubcomp:
            if (out->flags != (out->type == NetMqttPubrel ? 2 : 0)) return false;
            return r.u16(&out->id) && out->id != 0 && read_reason_and_props(r, out);
        case NetMqttSuback:
        case NetMqttUnsuback:
            if (out->flags) return false;
            return r.u16(&out->id) && out->id != 0 && read_props(r, out) && r.left() > 0 &&
                   r.bytes(r.left(), &out->payload);
        case NetMqttPingreq:
        case NetMqttPingresp:
            return out->flags == 0 && r.left() == 0;
        case NetMqttDisconnect:
        case NetMqttAuth:
            return out->flags == 0 && read_reason_and_props(r, out);
        default:
            return false;  // CONNECT, SUBSCRIBE, UNSUBSCRIBE: never sent to a client
    }
}

// ---- encoding ----

// Counts every byte and writes them only when given a buffer (sized beforehand).
class Writer {
   public:
    explicit Writer(uint8_t* out = nullptr) : out_(out) {}
    size_t size() const { return n_; }
    void u8(uint8_t v) {
        if (out_) out_[n_] = v;
        n_++;
    }
    void u16(uint16_t v) {
        u8(uint8_t(v >> 8));
        u8(uint8_t(v));
    }
    void u32(uint32_t v) {
        u16(uint16_t(v >> 16));
        u16(uint16_t(v));
    }
    void varint(size_t v) {
        do {
            uint8_t b = v & 0x7F;
            v >>= 7;
            u8(v ? b | 0x80 : b);
        } while (v);
    }
    void bytes(const void* p, size_t len) {
        if (out_ && len) memcpy(out_ + n_, p, len);
        n_ += len;
    }
    void prefixed(NetStr s) {
        u16(uint16_t(s.len));
        bytes(s.ptr, s.len);
    }

   private:
    uint8_t* out_;
    size_t n_ = 0;
};

size_t varint_size(size_t v) {
    size_t n = 1;
    while (v >= 128) {
        v >>= 7;
        n++;
    }
    return n;
}

// One packet: the first byte, the remaining length, and what body() writes. Sized first, so
// that nothing is written unless the whole packet fits.
template <typename Body>
size_t encode(uint8_t first, uint8_t* out, size_t out_size, Body body) {
    Writer count;
    body(count);
    size_t total = 1 + varint_size(count.size()) + count.size();
    if (total > NET_MQTT_MAX_PACKET) return 0;
    if (out && total <= out_size) {
        Writer w(out);
        w.u8(first);
        w.varint(count.size());
        body(w);
    }
    return total;
}

bool fits_text(NetStr s) {
    return s.len <= 0xFFFF;
}

}  // namespace

long net_mqtt_parse(const uint8_t* data, size_t len, size_t max_packet, NetMqttPacket* out) {
    memset(out, 0, sizeof *out);
    if (len < 2) return NetMqttParseIncomplete;
    size_t rem = 0;
    size_t header = 1;
    for (int i = 0;; i++) {
        if (i == 4) return NetMqttParseBad;
        if (header >= len) return NetMqttParseIncomplete;
        uint8_t b = data[header++];
        rem |= size_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) break;
    }
    size_t total = header + rem;
    if (total > max_packet) return NetMqttParseTooLarge;
    if (len < total) return NetMqttParseIncomplete;
    out->type = NetMqttType(data[0] >> 4);
    out->flags = data[0] & 0x0F;
    out->packet = NetStr{reinterpret_cast<const char*>(data), total};
    out->topic = out->props = out->payload = out->response_topic = out->correlation_data =
        NetStr{"", 0};
    Reader r(data + header, rem);
    if (!parse_body(r, out)) return NetMqttParseBad;
    return long(total);
}

size_t net_mqtt_encode_connect(const NetMqttConnectOpts* opts, uint8_t* out, size_t out_size) {
    vemi_check(opts, "MQTT CONNECT without options");
    NetStr id = net_str_from(opts->client_id);
    NetStr user = net_str_from(opts->user);
    NetStr password = net_str_from(opts->password);
    if (!fits_text(id) || !fits_text(user) || !fits_text(password)) return 0;
    uint8_t flags = uint8_t((user.len ? 0x80 : 0) | (password.len ? 0x40 : 0) |
                            (opts->clean_start ? 0x02 : 0));
    return encode(NetMqttConnect << 4, out, out_size, [&](Writer& w) {
        w.prefixed(net_str_from("MQTT"));
        w.u8(5);
        w.u8(flags);
        w.u16(opts->keep_alive);
        w.varint(3 + 5);
        w.u8(kPropReceiveMaximum);
        w.u16(kReceiveMaximum);
        w.u8(kPropMaximumPacketSize);
        w.u32(NET_MQTT_MAX_PACKET);
        w.prefixed(id);
        if (user.len) w.prefixed(user);
        if (password.len) w.prefixed(password);
    });
}

size_t net_mqtt_encode_publish(const NetMqttPublishOpts* opts, uint16_t id, bool dup, uint8_t* out,
                               size_t out_size) {
    vemi_check(opts, "MQTT PUBLISH without options");
    if (opts->qos > 2 || (opts->qos && id == 0) || opts->topic.len == 0 ||
        !fits_text(opts->topic) || !fits_text(opts->response_topic) ||
        !fits_text(opts->correlation_data))
        return 0;
    size_t props = (opts->response_topic.len ? 3 + opts->response_topic.len : 0) +
                   (opts->correlation_data.len ? 3 + opts->correlation_data.len : 0);
    uint8_t first = uint8_t(NetMqttPublish << 4 | (dup && opts->qos ? 8 : 0) | opts->qos << 1 |
                            (opts->retain ? 1 : 0));
    return encode(first, out, out_size, [&](Writer& w) {
        w.prefixed(opts->topic);
        if (opts->qos) w.u16(id);
        w.varint(props);
        if (opts->response_topic.len) {
            w.u8(NET_MQTT_PROP_RESPONSE_TOPIC);
            w.prefixed(opts->response_topic);
        }
        if (opts->correlation_data.len) {
            w.u8(NET_MQTT_PROP_CORRELATION_DATA);
            w.prefixed(opts->correlation_data);
        }
        w.bytes(opts->message.ptr, opts->message.len);
    });
}

size_t net_mqtt_encode_subscribe(NetStr topic, uint8_t qos, uint16_t id, uint8_t* out,
                                 size_t out_size) {
    if (qos > 2 || id == 0 || topic.len == 0 || !fits_text(topic)) return 0;
    return encode(NetMqttSubscribe << 4 | 2, out, out_size, [&](Writer& w) {
        w.u16(id);
        w.varint(0);
        w.prefixed(topic);
        w.u8(qos);
    });
}

size_t net_mqtt_encode_ack(NetMqttType type, uint16_t id, uint8_t reason, uint8_t* out,
                           size_t out_size) {
    vemi_check(type >= NetMqttPuback && type <= NetMqttPubcomp, "not an MQTT acknowledgement");
    if (id == 0) return 0;
    uint8_t first = uint8_t(type << 4 | (type == NetMqttPubrel ? 2 : 0));
    return encode(first, out, out_size, [&](Writer& w) {
        w.u16(id);
        if (reason) w.u8(reason);  // success may be left out
    });
}

size_t net_mqtt_encode_simple(NetMqttType type, uint8_t reason, uint8_t* out, size_t out_size) {
    vemi_check(type == NetMqttPingreq || type == NetMqttPingresp || type == NetMqttDisconnect,
               "not a simple MQTT packet");
    return encode(uint8_t(type << 4), out, out_size, [&](Writer& w) {
        if (type == NetMqttDisconnect && reason) w.u8(reason);
    });
}

// ---- the client ----

namespace {

struct ClientState {
    // A packet too large for the receive buffer gathers here (exactly its size, freed after).
    vemi::vector<uint8_t> big;
    size_t big_size;
    vemi::vector<uint16_t> qos2_open;  // incoming QoS 2 messages delivered, awaiting PUBREL
    uint16_t next_id;
};

ClientState* state_of(NetConnImpl* c) {
    return static_cast<ClientState*>(c->proto_state);
}

void mqtt_attach(NetConnImpl* c) {
    c->proto_state = vemi_new<ClientState>();
}

void mqtt_detach(NetConnImpl* c) {
    if (c->proto_state) vemi_delete(state_of(c));
    c->proto_state = nullptr;
}

void mqtt_recv(NetConnImpl* c);
const NetProtocol kMqtt = {mqtt_attach, mqtt_recv, nullptr, nullptr, mqtt_detach, nullptr};

bool is_open(NetConnImpl* c) {
    return c && c->proto == &kMqtt && !c->closed && !c->close_now && !c->close_after_send;
}

// Appends one encoded packet to the send buffer, written in place.
template <typename Encode>
bool queue(NetConnImpl* c, Encode encode_into) {
    size_t size = encode_into(nullptr, 0);
    if (size == 0) return false;
    net_buf_reserve(&c->send, size);
    encode_into(c->send.data + c->send.len, size);
    c->send.len += size;
    return true;
}

void send_ack(NetConnImpl* c, NetMqttType type, uint16_t id) {
    queue(c, [&](uint8_t* out, size_t size) { return net_mqtt_encode_ack(type, id, 0, out, size); });
}

void fail(NetConnImpl* c, const char* text) {
    VEMI_LOG_E(TAG, "%s", text);
    net_conn_emit(c, NetEventError, const_cast<char*>(text));
    c->close_now = true;
}

// What the client does for one packet; false when the connection ends.
bool handle(NetConnImpl* c, NetMqttPacket* pkt) {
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
                if (std::find(open.begin(), open.end(), pkt->id) != open.end()) {
                    send_ack(c, NetMqttPubrec, pkt->id);  // a repeat: delivered already
                    break;
                }
                if (open.size() >= kReceiveMaximum) {
                    fail(c, "MQTT broker exceeded the receive maximum");
                    return false;
                }
                open.push_back(pkt->id);
            }
            net_conn_emit(c, NetEventMqttMsg, pkt);
            if (!is_open(c)) return false;
            if (pkt->qos == 1) send_ack(c, NetMqttPuback, pkt->id);
            if (pkt->qos == 2) send_ack(c, NetMqttPubrec, pkt->id);
            break;
        case NetMqttPubrec:
            if (pkt->reason < 0x80) send_ack(c, NetMqttPubrel, pkt->id);
            break;
        case NetMqttPubrel: {
            auto& open = st->qos2_open;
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
    size_t used = 0;  // bytes of recv handled
    while (is_open(c)) {
        if (st->big_size) {
            size_t take = std::min(st->big_size - st->big.size(), c->recv.len - used);
            st->big.insert(st->big.end(), c->recv.data + used, c->recv.data + used + take);
            used += take;
            if (st->big.size() < st->big_size) break;
            vemi::vector<uint8_t> packet;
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
        size_t size = announced_size(data, len);
        if (size <= kGatherAbove) break;  // the rest follows into recv
        st->big_size = size;
        st->big.reserve(size);
    }
    if (c->proto == &kMqtt && !c->closed) net_buf_remove(&c->recv, 0, used);
}

NetConnImpl* mqtt_conn(NetConn* conn) {
    NetConnImpl* c = static_cast<NetConnImpl*>(conn);
    vemi_check(c && c->proto == &kMqtt, "not an MQTT connection");
    return c;
}

uint16_t next_id(ClientState* st) {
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
    NetConnImpl* c =
        static_cast<NetConnImpl*>(net_mgr_connect_with(mgr, url, fn, fn_data, &kMqtt));
    // Waits in the send buffer until TCP (and TLS) are up.
    queue(c, [&](uint8_t* out, size_t size) { return net_mqtt_encode_connect(opts, out, size); });
    return c;
}

bool net_mqtt_publish(NetConn* conn, const NetMqttPublishOpts* opts, uint16_t* id) {
    NetConnImpl* c = static_cast<NetConnImpl*>(conn);
    vemi_check(opts && opts->qos <= 2, "MQTT publish without options or with QoS above 2");
    if (!is_open(c)) return false;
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
    c->close_after_send = true;
}

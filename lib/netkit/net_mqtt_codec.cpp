/*
 * Encodes the packets an MQTT 5 client sends and decodes those a broker sends, keeping no state
 * between calls. net_mqtt_parse reads the fixed header and hands the body to parse_body through
 * Reader, a cursor whose reads fail rather than run past its end. read_props walks the property
 * block and checks each entry's form through prop_kind. Each encoder goes through encode, which
 * runs the packet's body lambda once with a counting Writer to size it and once with a writing
 * one, so the same code decides both the length and the bytes. Decoded slices point into the
 * caller's buffer and live only as long as it does.
 */
#include "net_mqtt_codec.h"

#include <string.h>
#include <vemi/core/check.h>

namespace {

// Written into CONNECT by net_mqtt_encode_connect.
constexpr uint8_t kPropReceiveMaximum = 0x21;
constexpr uint8_t kPropMaximumPacketSize = 0x27;
// Refused in any incoming property block.
constexpr uint8_t kPropTopicAlias = 0x23;

// ---- decoding ----

class Reader {
   public:
    // Each read checks left() first and returns false instead of reading past end_.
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
    // Low seven-bit group first, at most four bytes. For example 0xC1 0x02 gives 0x41 | 2 << 7 =
    // 321; a fourth byte with its top bit set fails.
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
    // The result is a slice of the input, not a copy.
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
        case 0x01:
        case 0x17:
        case 0x19:
        case 0x24:
        case 0x25:
        case 0x28:
        case 0x29:
        case 0x2A:
            *kind = PropKind::Byte;
            return true;
        case 0x13:
        case 0x21:
        case 0x22:
        case 0x23:
            *kind = PropKind::Two;
            return true;
        case 0x02:
        case 0x11:
        case 0x18:
        case 0x27:
            *kind = PropKind::Four;
            return true;
        case 0x0B:
            *kind = PropKind::Varint;
            return true;
        case 0x03:
        case 0x08:
        case 0x12:
        case 0x15:
        case 0x1A:
        case 0x1C:
        case 0x1F:
            *kind = PropKind::Text;
            return true;
        case 0x09:
        case 0x16:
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
    // The block length must fit in what is left. The sub-reader p walks only inside the block, so
    // no entry can run past it.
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
        // Values are read only to step over them and to check that each entry has room for its
        // form.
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
        // The response topic is a Text entry and correlation data a Binary one, so s holds their
        // value; a repeated entry overwrites the earlier one.
        if (id == NET_MQTT_PROP_RESPONSE_TOPIC) out->response_topic = s;
        if (id == NET_MQTT_PROP_CORRELATION_DATA) out->correlation_data = s;
        if (id == kPropTopicAlias) return false;  // never allowed to the client (maximum 0)
    }
    return true;
}

// The reason code and properties that acknowledgements, DISCONNECT and AUTH may leave out.
bool read_reason_and_props(Reader& r, NetMqttPacket* out) {
    // For example, a PUBACK of remaining length 2 ends here after its identifier, with reason
    // still 0 from the memset; length 3 carries a reason and no properties.
    if (r.left() == 0) return true;
    if (!r.u8(&out->reason)) return false;
    if (r.left() == 0) return true;
    // Properties must end exactly at the end of the packet.
    return read_props(r, out) && r.left() == 0;
}

bool parse_body(Reader& r, NetMqttPacket* out) {
    switch (out->type) {
        case NetMqttConnack:
            if (out->flags) return false;
            // Only bit 0 of the acknowledge flags may be set; the return code and properties must
            // then fill the body exactly.
            return r.u8(&out->connack_flags) && (out->connack_flags & 0xFE) == 0 &&
                   r.u8(&out->reason) && read_props(r, out) && r.left() == 0;
        case NetMqttPublish: {
            // For example, flags 0x0B give QoS 1 with dup and retain set.
            out->qos = (out->flags >> 1) & 3;
            out->dup = out->flags & 8;
            out->retain = out->flags & 1;
            // QoS 3 does not exist, and dup is allowed only with QoS 1 or 2.
            if (out->qos == 3 || (out->qos == 0 && out->dup)) return false;
            if (!r.prefixed(&out->topic) || out->topic.len == 0 ||
                memchr(out->topic.ptr, 0, out->topic.len))
                return false;
            // The identifier is present only for QoS 1 and 2 and must not be 0.
            if (out->qos && (!r.u16(&out->id) || out->id == 0)) return false;
            if (!read_props(r, out)) return false;
            // The rest of the body is the message, which may be empty.
            return r.bytes(r.left(), &out->payload);
        }
        case NetMqttPuback:
        case NetMqttPubrec:
        case NetMqttPubrel:
        case NetMqttPubcomp:
            // PUBREL must carry flags 2; the other three must carry 0.
            if (out->flags != (out->type == NetMqttPubrel ? 2 : 0)) return false;
            return r.u16(&out->id) && out->id != 0 && read_reason_and_props(r, out);
        case NetMqttSuback:
        case NetMqttUnsuback:
            if (out->flags) return false;
            // At least one reason code must follow the properties.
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
    // Without a buffer it only counts. n_ grows the same way in both modes, so the writing pass
    // uses the offsets the counting pass measured.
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
    // For example, 321 writes 0xC1 0x02, and 0 writes the single byte 0x00.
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
        // The length is cut to 16 bits; every caller in this file checks fits_text first.
        u16(uint16_t(s.len));
        bytes(s.ptr, s.len);
    }

   private:
    uint8_t* out_;
    size_t n_ = 0;
};

// 127 needs 1 byte, 128 needs 2, 16384 needs 3.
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
    // For example, an empty PINGREQ body gives 1 + 1 + 0 = 2, and a 200-byte body gives 1 + 2 +
    // 200 = 203.
    size_t total = 1 + varint_size(count.size()) + count.size();
    // Checked even when out is null, so sizing calls also see 0 for an oversize packet.
    if (total > NET_MQTT_MAX_PACKET) return 0;
    // When out is missing or too small, nothing is written and the needed length is still
    // returned.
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
    // Zeroing first makes every field a packet lacks read as 0.
    memset(out, 0, sizeof *out);
    if (len < 2) return NetMqttParseIncomplete;
    size_t rem = 0;
    size_t header = 1;
    // i counts length bytes; a fifth one is malformed. For example 0x30 0x05 gives rem 5, header 2
    // and total 7.
    for (int i = 0;; i++) {
        if (i == 4) return NetMqttParseBad;
        if (header >= len) return NetMqttParseIncomplete;
        uint8_t b = data[header++];
        rem |= size_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) break;
    }
    size_t total = header + rem;
    // Checked before the bytes are all there, so an oversize packet is refused as soon as its
    // length is known.
    if (total > max_packet) return NetMqttParseTooLarge;
    if (len < total) return NetMqttParseIncomplete;
    out->type = NetMqttType(data[0] >> 4);
    out->flags = data[0] & 0x0F;
    out->packet = NetStr{reinterpret_cast<const char*>(data), total};
    // Every slice starts as an empty string, so none is null after a successful parse.
    out->topic = out->props = out->payload = out->response_topic = out->correlation_data =
        NetStr{"", 0};
    // The reader is bounded by rem, so the body cannot read into the next packet.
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
    uint8_t flags =
        uint8_t((user.len ? 0x80 : 0) | (password.len ? 0x40 : 0) | (opts->clean_start ? 0x02 : 0));
    return encode(NetMqttConnect << 4, out, out_size, [&](Writer& w) {
        w.prefixed(net_str_from("MQTT"));
        w.u8(5);
        w.u8(flags);
        w.u16(opts->keep_alive);
        // The property block is 8 bytes: receive maximum (1-byte identifier plus 2-byte value) and
        // maximum packet size (1 plus 4).
        w.varint(3 + 5);
        w.u8(kPropReceiveMaximum);
        w.u16(NET_MQTT_RECEIVE_MAXIMUM);
        w.u8(kPropMaximumPacketSize);
        w.u32(NET_MQTT_MAX_PACKET);
        // The client id is always written; the user and password only when not empty.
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
    // Each property takes 1 identifier byte, 2 length bytes and its data; for example a response
    // topic "a/b" adds 6.
    size_t props = (opts->response_topic.len ? 3 + opts->response_topic.len : 0) +
                   (opts->correlation_data.len ? 3 + opts->correlation_data.len : 0);
    // dup is set only with QoS 1 or 2, matching what parse_body accepts.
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
    // SUBSCRIBE requires the flag bits 2 in its first byte, which gives 0x82.
    return encode(NetMqttSubscribe << 4 | 2, out, out_size, [&](Writer& w) {
        w.u16(id);
        // An empty property block; the options byte that follows the filter carries only the QoS.
        w.varint(0);
        w.prefixed(topic);
        w.u8(qos);
    });
}

size_t net_mqtt_encode_ack(NetMqttType type, uint16_t id, uint8_t reason, uint8_t* out,
                           size_t out_size) {
    vemi_check(type >= NetMqttPuback && type <= NetMqttPubcomp, "not an MQTT acknowledgement");
    if (id == 0) return 0;
    // For example, a PUBACK with identifier 7 and reason 0 is 0x40 0x02 0x00 0x07.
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
        // A PINGREQ is 0xC0 0x00; a DISCONNECT with reason 0 is 2 bytes as well.
        if (type == NetMqttDisconnect && reason) w.u8(reason);
    });
}

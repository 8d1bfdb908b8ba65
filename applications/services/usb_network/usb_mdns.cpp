// The link's mDNS responder: the host name's address and the web server's service record.
//
// Names are compared without regard to case, as DNS does; answers are written uncompressed.

#include <string.h>

#include "usb_network.h"

namespace {

// Record types; 255 asks for every type, and the question loop also compares the class against it,
// as 255 is the class ANY too.
constexpr uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeSrv = 33, kTypeAny = 255;
constexpr uint16_t kClassIn = 1;
// Top bit of the class: the cache-flush flag in a record, the unicast-response request in a
// question, where it is masked off.
constexpr uint16_t kCacheFlush = 0x8000;
constexpr uint32_t kHostTtl = 120, kServiceTtl = 4500, kLegacyTtl = 10;
constexpr uint16_t kHttpPort = 80;
constexpr const char* kInstance = "httpd";
constexpr const char* kServiceType[] = {"_http", "_tcp", "local"};
constexpr const char* kServiceEnum[] = {"_services", "_dns-sd", "_udp", "local"};
constexpr const char* kTxt = "path=/";
// Limits for a parsed name; a longer name makes read_name fail.
constexpr size_t kMaxLabels = 8;
constexpr size_t kMaxName = 256;

// A name as its labels, each at most 63 bytes.
struct Name {
    // Labels packed end to end, each '\0'-terminated; labels[i] points at label i inside this
    // buffer.
    char text[kMaxName];  // the labels, each followed by '\0'
    const char* labels[kMaxLabels];
    size_t count = 0;
};

// Reads the name at *offset (following compression pointers, never in a loop); false when it
// is malformed.
bool read_name(const uint8_t* msg, size_t size, size_t* offset, Name* name) {
    // pos walks the name and used counts filled bytes of text; the caller's Name must start empty,
    // as count only grows.
    size_t pos = *offset, used = 0;
    bool jumped = false;
    for (int hops = 0; hops < 16;) {
        if (pos >= size) return false;
        uint8_t len = msg[pos];
        // A compression pointer whose 14 bits give an absolute offset; only the first one moves
        // *offset, e.g. C0 0C at 30 leaves *offset at 32 and reading resumes at 12.
        if ((len & 0xC0) == 0xC0) {
            if (pos + 1 >= size) return false;
            if (!jumped) *offset = pos + 2;
            jumped = true;
            pos = size_t(len & 0x3F) << 8 | msg[pos + 1];
            // Only pointers count as hops, so 16 of them end a pointer cycle; plain labels are
            // bounded by the message and kMaxLabels.
            hops++;
            continue;
        }
        if (len & 0xC0) return false;
        if (len == 0) {
            if (!jumped) *offset = pos + 1;
            return true;
        }
        // A label must lie inside the message and fit both text, with its '\0', and the label
        // slots.
        if (pos + 1 + len > size || used + len + 1 > kMaxName || name->count == kMaxLabels)
            return false;
        memcpy(name->text + used, msg + pos + 1, len);
        name->text[used + len] = '\0';
        name->labels[name->count++] = name->text + used;
        used += len + 1;
        pos += 1 + len;
    }
    return false;
}

// Folds only ASCII letters; the final test makes a label that is a prefix of the other unequal.
bool label_eq(const char* a, const char* b) {
    for (; *a && *b; a++, b++) {
        char x = *a >= 'A' && *a <= 'Z' ? char(*a + 32) : *a;
        char y = *b >= 'A' && *b <= 'Z' ? char(*b + 32) : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

// Label counts must be equal, so a subdomain of a zone name does not match.
bool name_is(const Name& name, const char* const* labels, size_t count) {
    if (name.count != count) return false;
    for (size_t i = 0; i < count; i++)
        if (!label_eq(name.labels[i], labels[i])) return false;
    return true;
}

// Writes big-endian. A write past capacity is dropped and clears ok for good; later writes that
// fit still land, but the reply is then discarded.
struct Writer {
    uint8_t* out;
    size_t capacity;
    size_t pos = 0;
    bool ok = true;
    void bytes(const void* data, size_t n) {
        if (pos + n > capacity) {
            ok = false;
            return;
        }
        memcpy(out + pos, data, n);
        pos += n;
    }
    void u8(uint8_t v) { bytes(&v, 1); }
    void u16(uint16_t v) {
        uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        bytes(b, 2);
    }
    void u32(uint32_t v) {
        u16(uint16_t(v >> 16));
        u16(uint16_t(v));
    }
    void name(const char* const* labels, size_t count) {
        for (size_t i = 0; i < count; i++) {
            size_t n = strlen(labels[i]);
            u8(uint8_t(n));
            bytes(labels[i], n);
        }
        u8(0);
    }
    // Reserves a 16-bit length and returns where it is.
    size_t length_mark() {
        size_t at = pos;
        u16(0);
        return at;
    }
    void length_fill(size_t at) {
        // After a failed write, at may lie past capacity, so nothing is patched; the reply is
        // thrown away anyway.
        if (!ok) return;
        size_t n = pos - at - 2;
        out[at] = uint8_t(n >> 8);
        out[at + 1] = uint8_t(n);
    }
};

// The records the responder holds, by what they answer.
enum Record { HostA, ServicePtr, InstanceSrv, InstanceTxt, EnumPtr, kRecords };

// Holds hostname.local and httpd._http._tcp.local as label lists; legacy selects the legacy reply
// form.
struct Zone {
    const UsbNetworkSettings* settings;
    const char* host[2];
    const char* instance[4];
    bool legacy;

    // The record's owner, type, class and TTL, then its data behind their length.
    void write(Writer& w, Record r) const {
        struct Head {
            const char* const* owner;
            size_t labels;
            uint16_t type;
            bool unique;
            uint32_t ttl;
        };
        // Indexed by Record, so rows must keep the enum's order; SRV carries the host TTL as it
        // names the host.
        const Head heads[kRecords] = {
            {host, 2, kTypeA, true, kHostTtl},
            {kServiceType, 3, kTypePtr, false, kServiceTtl},
            {instance, 4, kTypeSrv, true, kHostTtl},
            {instance, 4, kTypeTxt, true, kServiceTtl},
            {kServiceEnum, 4, kTypePtr, false, kServiceTtl},
        };
        const Head& h = heads[r];
        w.name(h.owner, h.labels);
        w.u16(h.type);
        // Unique records get the cache-flush bit except in legacy replies; the shared PTR records
        // never do.
        w.u16(uint16_t(kClassIn | (h.unique && !legacy ? kCacheFlush : 0)));
        w.u32(legacy ? kLegacyTtl : h.ttl);
        size_t at = w.length_mark();
        switch (r) {
            case HostA:
                w.bytes(settings->ip, 4);
                break;
            case ServicePtr:
                w.name(instance, 4);
                break;
            case InstanceSrv:
                w.u16(0);  // priority
                w.u16(0);  // weight
                w.u16(kHttpPort);
                w.name(host, 2);
                break;
            case InstanceTxt:
                // One TXT string behind its length byte: 6, then "path=/".
                w.u8(uint8_t(strlen(kTxt)));
                w.bytes(kTxt, strlen(kTxt));
                break;
            case EnumPtr:
                w.name(kServiceType, 3);
                break;
            case kRecords:
                break;
        }
        w.length_fill(at);
    }

    // Marks the records that answer a question.
    void match(const Name& name, uint16_t type, bool answer[kRecords]) const {
        bool any = type == kTypeAny;
        if (name_is(name, host, 2) && (any || type == kTypeA)) answer[HostA] = true;
        if (name_is(name, kServiceType, 3) && (any || type == kTypePtr)) answer[ServicePtr] = true;
        if (name_is(name, instance, 4)) {
            if (any || type == kTypeSrv) answer[InstanceSrv] = true;
            if (any || type == kTypeTxt) answer[InstanceTxt] = true;
        }
        if (name_is(name, kServiceEnum, 4) && (any || type == kTypePtr)) answer[EnumPtr] = true;
    }
};

}  // namespace

// Returns the reply's length, or 0 to send nothing: a short, response or non-standard message, a
// malformed question, no match, or overflow.
extern "C" size_t usb_network_mdns_answer(const UsbNetworkSettings* settings, const uint8_t* query,
                                          size_t size, bool legacy, uint8_t* answer,
                                          size_t capacity) {
    if (size < 12) return 0;
    uint16_t flags = uint16_t(query[2] << 8 | query[3]);
    if (flags & 0x8000) return 0;  // a response, not a query
    if (flags & 0x7800) return 0;  // not a standard query
    uint16_t questions = uint16_t(query[4] << 8 | query[5]);
    Zone zone{
        settings, {settings->hostname, "local"}, {kInstance, "_http", "_tcp", "local"}, legacy};
    bool records[kRecords] = {};
    size_t offset = 12, questions_end = 12;
    // Every question is read even after a match, so a malformed later one drops the whole query,
    // and questions_end ends after the last.
    for (uint16_t q = 0; q < questions; q++) {
        Name name;
        if (!read_name(query, size, &offset, &name) || offset + 4 > size) return 0;
        uint16_t type = uint16_t(query[offset] << 8 | query[offset + 1]);
        uint16_t klass = uint16_t(query[offset + 2] << 8 | query[offset + 3]) & 0x7FFF;
        offset += 4;
        questions_end = offset;
        if (klass == kClassIn || klass == kTypeAny) zone.match(name, type, records);
    }
    size_t answers = 0;
    for (bool r : records) answers += r;
    // Nothing of ours was asked, so the responder stays silent.
    if (answers == 0) return 0;
    // What a resolver asks next comes along: the service's records bring the host's address.
    bool extra[kRecords] = {};
    if (records[ServicePtr]) extra[InstanceSrv] = extra[InstanceTxt] = true;
    if (records[ServicePtr] || records[InstanceSrv]) extra[HostA] = true;
    size_t additional = 0;
    for (int r = 0; r < kRecords; r++) {
        // Records already in the answer section are not repeated: a PTR plus SRV query gives 2
        // answers and 2 additional, TXT and A.
        extra[r] = extra[r] && !records[r];
        additional += extra[r];
    }

    Writer w{answer, capacity};
    // Legacy replies echo the query ID, question count and questions; others use ID 0 and no
    // question section.
    w.u16(legacy ? uint16_t(query[0] << 8 | query[1]) : 0);
    w.u16(0x8400);  // a response, authoritative
    w.u16(legacy ? questions : 0);
    w.u16(uint16_t(answers));
    w.u16(0);
    w.u16(uint16_t(additional));
    if (legacy) w.bytes(query + 12, questions_end - 12);
    // Answers first, then additional records, each in Record order, matching the header's counts.
    for (int r = 0; r < kRecords; r++)
        if (records[r]) zone.write(w, Record(r));
    for (int r = 0; r < kRecords; r++)
        if (extra[r]) zone.write(w, Record(r));
    return w.ok ? w.pos : 0;
}

/*
 * Validates and queries JSON text given by pointer and length, without building a tree or copying
 * the text. Scanner measures tokens: each method returns the offset just past a string, number,
 * literal or nested value, or 0 when the bytes are not valid JSON. locate first checks that the
 * whole text is one valid value, then walks the path segment by segment, skipping sibling values
 * with the same scanner. The path getters all start from the offsets it returns. unescape turns a
 * string token into UTF-8, either counting bytes or writing them, and net_json_next walks a
 * container one member per call.
 */
#include "net_json.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Positions are byte offsets into s[0, n), and each scanning method returns the offset just past
// what it recognized; 0 means failure and can never be a real end.
struct Scanner {
    const char* s;
    size_t n;

    size_t ws(size_t i) const {
        while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
        return i;
    }

    // End of the string whose opening quote is at i, or 0.
    size_t string_end(size_t i) const {
        for (i++; i < n; i++) {
            unsigned char c = (unsigned char)s[i];
            if (c == '"') return i + 1;
            // Raw control characters, a newline included, must be written as escapes inside a JSON
            // string.
            if (c < 0x20) return 0;
            if (c == '\\') {
                if (++i >= n) return 0;
                if (s[i] == 'u') {
                    for (int k = 1; k <= 4; k++) {
                        // The explicit NUL test is needed because strchr also matches the
                        // terminator of its set; the simple escapes below use the same guard.
                        if (i + size_t(k) >= n ||
                            !strchr("0123456789abcdefABCDEF", s[i + size_t(k)]) ||
                            s[i + size_t(k)] == '\0')
                            return 0;
                    }
                    i += 4;
                } else if (!strchr("\"\\/bfnrt", s[i]) || s[i] == '\0') {
                    return 0;
                }
            }
        }
        return 0;
    }

    // Follows the JSON number grammar: optional minus, a single 0 or a digit run led by 1-9, an
    // optional fraction and an optional exponent. For "-0.5e+3" it returns the offset after the 3;
    // for "01" it stops after the 0, so the caller meets a stray digit and rejects.
    size_t number_end(size_t i) const {
        size_t start = i;
        if (i < n && s[i] == '-') i++;
        if (i >= n) return 0;
        if (s[i] == '0') {
            i++;
        } else if (s[i] >= '1' && s[i] <= '9') {
            while (i < n && s[i] >= '0' && s[i] <= '9') i++;
        } else {
            return 0;
        }
        if (i < n && s[i] == '.') {
            size_t d = ++i;
            while (i < n && s[i] >= '0' && s[i] <= '9') i++;
            // A fraction needs at least one digit, so "1." fails; the exponent below likewise
            // needs one, so "1e" fails.
            if (i == d) return 0;
        }
        if (i < n && (s[i] == 'e' || s[i] == 'E')) {
            i++;
            if (i < n && (s[i] == '+' || s[i] == '-')) i++;
            size_t d = i;
            while (i < n && s[i] >= '0' && s[i] <= '9') i++;
            if (i == d) return 0;
        }
        return i > start ? i : 0;
    }

    size_t literal_end(size_t i, const char* word) const {
        size_t len = strlen(word);
        // No delimiter is checked here: for "truex" the end after "true" comes back, and the
        // enclosing container or locate's trailing-space check rejects the x.
        return (n - i >= len && memcmp(s + i, word, len) == 0) ? i + len : 0;
    }

    // End of the value starting at i (no leading space), or 0 when it is not valid JSON.
    size_t value_end(size_t i, int depth) const {
        // The top-level value is depth 0 and each member or element is one deeper; a value deeper
        // than NET_JSON_MAX_DEPTH makes the whole text invalid.
        if (i >= n || depth > NET_JSON_MAX_DEPTH) return 0;
        switch (s[i]) {
            case '{':
            case '[': {
                char close = s[i] == '{' ? '}' : ']';
                bool object = s[i] == '{';
                i = ws(i + 1);
                if (i < n && s[i] == close) return i + 1;
                for (;;) {
                    if (object) {
                        if (i >= n || s[i] != '"') return 0;
                        i = string_end(i);
                        if (!i) return 0;
                        i = ws(i);
                        if (i >= n || s[i] != ':') return 0;
                        i = ws(i + 1);
                    }
                    i = value_end(i, depth + 1);
                    if (!i) return 0;
                    i = ws(i);
                    if (i >= n) return 0;
                    if (s[i] == close) return i + 1;
                    // After a comma the loop demands another member, so "[1,]" fails: ']' is
                    // neither a key quote nor the start of a value.
                    if (s[i] != ',') return 0;
                    i = ws(i + 1);
                }
            }
            case '"':
                return string_end(i);
            case 't':
                return literal_end(i, "true");
            case 'f':
                return literal_end(i, "false");
            case 'n':
                return literal_end(i, "null");
            default:
                // Any other byte goes to number_end, which rejects whatever cannot start a number.
                return number_end(i);
        }
    }

    // Classifies by the first byte alone, so i must be the start of a value value_end already
    // accepted; any unlisted byte is taken as a number.
    NetJsonType type_at(size_t i) const {
        switch (s[i]) {
            case '{':
                return NetJsonObject;
            case '[':
                return NetJsonArray;
            case '"':
                return NetJsonString;
            case 't':
                return NetJsonTrue;
            case 'f':
                return NetJsonFalse;
            case 'n':
                return NetJsonNull;
            default:
                return NetJsonNumber;
        }
    }
};

// Decodes the string token [start, end) (quotes included) into dst when given; returns the
// decoded length or -1 for an escape that makes no valid UTF-8 (a lone surrogate).
int unescape(const char* s, size_t start, size_t end, char* dst, size_t dst_size) {
    size_t o = 0;
    // With dst NULL it only counts, which lets callers measure first; with dst it fails one byte
    // early so the NUL always has room.
    auto put = [&](char c) -> bool {
        if (dst) {
            if (o + 1 >= dst_size) return false;
            dst[o] = c;
        }
        o++;
        return true;
    };
    // string_end already checked the digits; c | 0x20 lowercases A-F so both cases decode alike.
    auto hex4 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; k++) {
            char c = s[at + k];
            v = v * 16 + uint32_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return v;
    };
    for (size_t i = start + 1; i + 1 < end; i++) {
        char c = s[i];
        if (c != '\\') {
            if (!put(c)) return -1;
            continue;
        }
        c = s[++i];
        char simple = 0;
        switch (c) {
            case 'b':
                simple = '\b';
                break;
            case 'f':
                simple = '\f';
                break;
            case 'n':
                simple = '\n';
                break;
            case 'r':
                simple = '\r';
                break;
            case 't':
                simple = '\t';
                break;
            case 'u':
                break;
            default:
                // The remaining escapes, for a quote, a backslash and a slash, stand for the
                // character itself.
                simple = c;
                break;
        }
        if (simple) {
            if (!put(simple)) return -1;
            continue;
        }
        uint32_t cp = hex4(i + 1);
        i += 4;
        // A low surrogate may only follow a high one, so one standing alone fails.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return -1;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 6 >= end || s[i + 1] != '\\' || s[i + 2] != 'u') return -1;
            uint32_t low = hex4(i + 3);
            if (low < 0xDC00 || low > 0xDFFF) return -1;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
        }
        if (cp == 0) return -1;  // a NUL would cut the text short
        bool ok;
        // UTF-8 by range: 0xE9 becomes the bytes C3 A9, and 0x1F600 becomes F0 9F 98 80.
        if (cp < 0x80) {
            ok = put(char(cp));
        } else if (cp < 0x800) {
            ok = put(char(0xC0 | (cp >> 6))) && put(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            ok = put(char(0xE0 | (cp >> 12))) && put(char(0x80 | ((cp >> 6) & 0x3F))) &&
                 put(char(0x80 | (cp & 0x3F)));
        } else {
            ok = put(char(0xF0 | (cp >> 18))) && put(char(0x80 | ((cp >> 12) & 0x3F))) &&
                 put(char(0x80 | ((cp >> 6) & 0x3F))) && put(char(0x80 | (cp & 0x3F)));
        }
        if (!ok) return -1;
    }
    if (dst) {
        // Only true when dst_size is 0, where not even the NUL fits, so such a call always returns
        // -1.
        if (o >= dst_size) return -1;
        dst[o] = '\0';
    }
    return int(o);
}

// Whether the raw key token [start, end) (quotes included) decodes to name[0, name_len).
bool key_equals(const char* s, size_t start, size_t end, const char* name, size_t name_len) {
    // Keys without a backslash are compared byte for byte in place; only escaped keys are decoded.
    size_t raw = end - start - 2;
    if (!memchr(s + start + 1, '\\', raw))
        return raw == name_len && memcmp(s + start + 1, name, raw) == 0;
    // An escaped key that decodes to 128 bytes or more does not fit, so it never matches.
    char buf[128];
    int len = unescape(s, start, end, buf, sizeof buf);
    return len >= 0 && size_t(len) == name_len && memcmp(buf, name, name_len) == 0;
}

// Finds the value at path; returns its start and end (exclusive) or false.
bool locate(NetStr json, const char* path, size_t* vstart, size_t* vend) {
    // A path is "$" followed by zero or more ".name" and "[index]" segments; "$" alone selects the
    // whole value.
    if (!json.ptr || !path || path[0] != '$') return false;
    Scanner sc{json.ptr, json.len};
    size_t i = sc.ws(0);
    size_t end = sc.value_end(i, 0);
    // The whole text must be one valid value with only whitespace around it; the key and value
    // scans below run over accepted text, which is why their results go unchecked.
    if (!end || sc.ws(end) != json.len) return false;
    const char* p = path + 1;
    while (*p) {
        if (*p == '.') {
            p++;
            // A name runs to the next '.' or '[', so a key containing either cannot be reached; an
            // empty name, or a current value that is not an object, fails.
            size_t name_len = strcspn(p, ".[");
            if (name_len == 0 || sc.s[i] != '{') return false;
            size_t j = sc.ws(i + 1);
            bool found = false;
            // Members are tried in order and the first decoded key that matches wins, so among
            // duplicate keys the earlier one is used.
            while (j < end && sc.s[j] == '"') {
                size_t kend = sc.string_end(j);
                size_t v = sc.ws(sc.ws(kend) + 1);
                size_t vend2 = sc.value_end(v, 1);
                if (key_equals(sc.s, j, kend, p, name_len)) {
                    i = v;
                    end = vend2;
                    found = true;
                    break;
                }
                j = sc.ws(vend2);
                if (sc.s[j] == ',') j = sc.ws(j + 1);
            }
            if (!found) return false;
            p += name_len;
        } else if (*p == '[') {
            char* after = nullptr;
            // The index must start with a digit, because strtoul would otherwise accept leading
            // space or a sign; ']' must follow the digits, and the current value must be an array.
            if (p[1] < '0' || p[1] > '9') return false;
            unsigned long index = strtoul(p + 1, &after, 10);
            if (*after != ']' || sc.s[i] != '[') return false;
            p = after + 1;
            size_t j = sc.ws(i + 1);
            unsigned long k = 0;
            bool found = false;
            // Elements count from 0: "$.elements[2]" takes the third, and an index past the last
            // one reaches ']' and fails.
            while (j < end && sc.s[j] != ']') {
                size_t vend2 = sc.value_end(j, 1);
                if (k == index) {
                    i = j;
                    end = vend2;
                    found = true;
                    break;
                }
                k++;
                j = sc.ws(vend2);
                if (sc.s[j] == ',') j = sc.ws(j + 1);
            }
            if (!found) return false;
        } else {
            return false;
        }
    }
    *vstart = i;
    *vend = end;
    return true;
}

}  // namespace

int net_json_find(NetStr json, const char* path, int* len) {
    size_t s, e;
    // Offset and length come back as int, so a value ending beyond INT32_MAX reads as absent.
    if (!locate(json, path, &s, &e) || e > size_t(INT32_MAX)) return -1;
    if (len) *len = int(e - s);
    return int(s);
}

NetJsonType net_json_type(NetStr json, const char* path) {
    size_t s, e;
    if (!locate(json, path, &s, &e)) return NetJsonInvalid;
    return Scanner{json.ptr, json.len}.type_at(s);
}

bool net_json_get_number(NetStr json, const char* path, double* out) {
    size_t s, e;
    if (!locate(json, path, &s, &e) || Scanner{json.ptr, json.len}.type_at(s) != NetJsonNumber)
        return false;
    char buf[64];
    // The text is bounded only by length, so the number is copied into a NUL-terminated buffer for
    // strtod; a number of 64 characters or more reads as absent.
    if (e - s >= sizeof buf) return false;
    memcpy(buf, json.ptr + s, e - s);
    buf[e - s] = '\0';
    *out = strtod(buf, nullptr);
    return true;
}

bool net_json_get_bool(NetStr json, const char* path, bool* out) {
    NetJsonType t = net_json_type(json, path);
    if (t != NetJsonTrue && t != NetJsonFalse) return false;
    *out = t == NetJsonTrue;
    return true;
}

long net_json_get_long(NetStr json, const char* path, long fallback) {
    double d;
    if (!net_json_get_number(json, path, &d)) return fallback;
    // NaN and magnitudes of 9.2e18 or more give the fallback; the rest is truncated toward zero,
    // so 2.9 gives 2, -2.9 gives -2 and 1e3 gives 1000.
    if (d != d || d >= 9.2e18 || d <= -9.2e18) return fallback;
    return long(d);
}

char* net_json_get_string(NetStr json, const char* path) {
    size_t s, e;
    if (!locate(json, path, &s, &e) || json.ptr[s] != '"') return nullptr;
    // The first pass only measures, so the second decodes into a buffer of exactly the decoded
    // length plus the NUL.
    int len = unescape(json.ptr, s, e, nullptr, 0);
    if (len < 0) return nullptr;
    char* out = static_cast<char*>(malloc(size_t(len) + 1));
    unescape(json.ptr, s, e, out, size_t(len) + 1);
    return out;
}

int net_json_get_string_into(NetStr json, const char* path, char* dst, size_t dst_size) {
    size_t s, e;
    // Cleared first so every failure leaves dst as an empty text.
    if (dst_size) dst[0] = '\0';
    if (!locate(json, path, &s, &e) || json.ptr[s] != '"') return -1;
    int len = unescape(json.ptr, s, e, dst, dst_size);
    // A string too long for dst fails after part of it is written; that part is cut off here.
    if (len < 0 && dst_size) dst[0] = '\0';
    return len;
}

// For {"a":1,"b":[2]} the calls return 6 (key a, value 1), then 14 (key b, value [2]), then 0 at
// the closing brace. Only the members visited are checked, not the whole container.
size_t net_json_next(NetStr c, size_t offset, NetStr* key, NetStr* value) {
    Scanner sc{c.ptr, c.len};
    if (!c.ptr || c.len < 2) return 0;
    bool object = c.ptr[0] == '{';
    if (!object && c.ptr[0] != '[') return 0;
    size_t i = sc.ws(offset == 0 ? 1 : offset);
    // A nonzero offset is the end of the previous value, so one separating comma is skipped.
    if (i < c.len && c.ptr[i] == ',') i = sc.ws(i + 1);
    if (i >= c.len || c.ptr[i] == '}' || c.ptr[i] == ']') return 0;
    NetStr k{"", 0};
    if (object) {
        if (c.ptr[i] != '"') return 0;
        size_t kend = sc.string_end(i);
        if (!kend) return 0;
        // The key keeps its escapes, unlike the names locate matches.
        k = {c.ptr + i + 1, kend - i - 2};
        i = sc.ws(kend);
        if (i >= c.len || c.ptr[i] != ':') return 0;
        i = sc.ws(i + 1);
    }
    size_t vend = sc.value_end(i, 1);
    if (!vend) return 0;
    if (key) *key = k;
    if (value) *value = {c.ptr + i, vend - i};
    // A value end is never 0, so 0 stays free to mean the walk is over.
    return vend;
}

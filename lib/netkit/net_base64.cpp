/*
 * Encodes bytes as standard Base64 text with '=' padding and decodes such text back, turning each
 * group of 3 bytes into 4 characters of 6 bits each.
 */
#include "net_base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives a character's 6-bit value, or -1 for anything outside the alphabet; that includes '=',
// which decode only gets past where padding makes it skip the lookup.
int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

size_t net_base64_encode(const void* src, size_t len, char* dst, size_t dst_size) {
    if (dst_size < NET_BASE64_ENCODED_SIZE(len)) {
        if (dst_size) dst[0] = '\0';
        return 0;
    }
    const uint8_t* in = static_cast<const uint8_t*>(src);
    size_t o = 0;
    for (size_t i = 0; i < len; i += 3) {
        // Packs up to 3 bytes into 24 bits, first byte highest, with missing bytes as zero; one
        // byte 0x4D gives v 0x4D0000, so indexes 19 and 16 come out as "TQ" followed by "==".
        uint32_t v = uint32_t(in[i]) << 16;
        if (i + 1 < len) v |= uint32_t(in[i + 1]) << 8;
        if (i + 2 < len) v |= in[i + 2];
        dst[o++] = kAlphabet[(v >> 18) & 63];
        dst[o++] = kAlphabet[(v >> 12) & 63];
        dst[o++] = i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
        dst[o++] = i + 2 < len ? kAlphabet[v & 63] : '=';
    }
    dst[o] = '\0';
    return o;
}

int net_base64_decode(const char* text, size_t len, uint8_t* dst, size_t dst_size) {
    if (len % 4 != 0) return -1;
    size_t o = 0;
    for (size_t i = 0; i < len; i += 4) {
        bool last = i + 4 == len;
        int pad = 0;
        // Padding counts only in the last group; an '=' anywhere else reaches value_of and fails,
        // so "TQ==" yields one byte.
        if (last && text[i + 3] == '=') pad = (text[i + 2] == '=') ? 2 : 1;
        uint32_t v = 0;
        for (int k = 0; k < 4; k++) {
            int d = (k >= 4 - pad) ? 0 : value_of(text[i + size_t(k)]);
            if (d < 0) return -1;
            v = (v << 6) | uint32_t(d);
        }
        size_t bytes = size_t(3 - pad);
        // Room is checked before any byte of the group is written.
        if (o + bytes > dst_size) return -1;
        dst[o++] = uint8_t(v >> 16);
        if (bytes > 1) dst[o++] = uint8_t(v >> 8);
        if (bytes > 2) dst[o++] = uint8_t(v);
    }
    return int(o);
}

/*
 * Wraps the crypto port's digests behind the firmware's own kinds. Each Digest pairs its kind with
 * a port context, and port_kind maps the kind to the port's. Sizes always come from the port. A
 * Digest is used in this order: alloc, any number of updates, finish (which starts over), then
 * free. digest_calc does one buffer without a context.
 */
#include "digest.h"

#include <crypto_port/crypto_port.h>
#include <vemi/core/check.h>

struct Digest {
    DigestKind kind;
    CryptoPortDigest* port;
};

namespace {

// A kind outside the three cases falls out of the switch and stops the firmware, so no port kind
// is returned for it.
CryptoPortDigestKind port_kind(DigestKind kind) {
    switch (kind) {
        case DigestSha256:
            return CryptoPortDigestSha256;
        case DigestMd5:
            return CryptoPortDigestMd5;
        case DigestSha1:
            return CryptoPortDigestSha1;
    }
    vemi_crash("unknown digest kind");
}

}  // namespace

size_t digest_size(DigestKind kind) {
    return crypto_port_digest_size(port_kind(kind));
}

Digest* digest_alloc(DigestKind kind) {
    Digest* digest = static_cast<Digest*>(malloc(sizeof(Digest)));
    digest->kind = kind;
    digest->port = crypto_port_digest_alloc(port_kind(kind));
    vemi_check(digest->port, "no memory for a digest");
    return digest;
}

void digest_free(Digest* digest) {
    if (!digest) return;
    crypto_port_digest_free(digest->port);
    free(digest);
}

void digest_update(Digest* digest, const void* data, size_t len) {
    vemi_check(digest && (data || len == 0));
    vemi_check(crypto_port_digest_update(digest->port, data, len));
}

size_t digest_finish(Digest* digest, uint8_t* out) {
    vemi_check(digest && out);
    vemi_check(crypto_port_digest_finish(digest->port, out));
    // The size comes from the stored kind, because the port's finish reports only success or
    // failure.
    return digest_size(digest->kind);
}

size_t digest_calc(DigestKind kind, const void* data, size_t len, uint8_t* out) {
    vemi_check(out && (data || len == 0));
    vemi_check(crypto_port_digest(port_kind(kind), data, len, out));
    return digest_size(kind);
}

void digest_to_hex(const uint8_t* digest, size_t len, char* text) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        // High nibble first: the byte 0xa5 gives 'a' then '5'.
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    text[2 * len] = '\0';
}

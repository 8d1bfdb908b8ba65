#include "digest.h"

#include <openssl/evp.h>
#include <vemi/core/check.h>

struct Digest {
    DigestKind kind;
    EVP_MD_CTX* ctx;
};

static const EVP_MD* md_of(DigestKind kind) {
    switch (kind) {
        case DigestSha256:
            return EVP_sha256();
        case DigestMd5:
            return EVP_md5();
        case DigestSha1:
            return EVP_sha1();
    }
    vemi_crash("unknown digest kind");
}

size_t digest_size(DigestKind kind) {
    return size_t(EVP_MD_get_size(md_of(kind)));
}

Digest* digest_alloc(DigestKind kind) {
    Digest* digest = static_cast<Digest*>(malloc(sizeof(Digest)));
    digest->kind = kind;
    digest->ctx = EVP_MD_CTX_new();
    vemi_check(digest->ctx && EVP_DigestInit_ex(digest->ctx, md_of(kind), nullptr) == 1,
               "no memory for a digest");
    return digest;
}

void digest_free(Digest* digest) {
    if (!digest) return;
    EVP_MD_CTX_free(digest->ctx);
    free(digest);
}

void digest_update(Digest* digest, const void* data, size_t len) {
    vemi_check(digest && (data || len == 0));
    if (len) vemi_check(EVP_DigestUpdate(digest->ctx, data, len) == 1);
}

size_t digest_finish(Digest* digest, uint8_t* out) {
    vemi_check(digest && out);
    unsigned int len = 0;
    vemi_check(EVP_DigestFinal_ex(digest->ctx, out, &len) == 1);
    vemi_check(EVP_DigestInit_ex(digest->ctx, md_of(digest->kind), nullptr) == 1);
    return len;
}

size_t digest_calc(DigestKind kind, const void* data, size_t len, uint8_t* out) {
    vemi_check(out && (data || len == 0));
    unsigned int size = 0;
    vemi_check(EVP_Digest(data, len, out, &size, md_of(kind), nullptr) == 1);
    return size;
}

void digest_to_hex(const uint8_t* digest, size_t len, char* text) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    text[2 * len] = '\0';
}

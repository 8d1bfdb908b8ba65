/*
 * Message digests for the rest of the firmware: SHA-256 (update packages, TLS), MD5 (the
 * storage command's file check) and SHA-1 (the WebSocket handshake). Fed in pieces or all at
 * once; results are raw bytes, with a helper for the lowercase hexadecimal text.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    DigestSha256 = 0,
    DigestMd5 = 1,
    DigestSha1 = 2,
} DigestKind;

#define DIGEST_SHA256_SIZE 32
#define DIGEST_MD5_SIZE 16
#define DIGEST_SHA1_SIZE 20
#define DIGEST_MAX_SIZE 32

typedef struct Digest Digest;

Digest* digest_alloc(DigestKind kind);
void digest_free(Digest* digest);
void digest_update(Digest* digest, const void* data, size_t len);
/* Writes the digest of everything fed since the start (or the last finish) into out, which
 * holds digest_size bytes, and starts over. Returns the size. */
size_t digest_finish(Digest* digest, uint8_t* out);

/* Bytes of a digest of this kind. */
size_t digest_size(DigestKind kind);
/* The digest of one buffer; returns its size. */
size_t digest_calc(DigestKind kind, const void* data, size_t len, uint8_t* out);
/* len bytes as 2 * len lowercase hexadecimal digits and a NUL (text holds 2 * len + 1). */
void digest_to_hex(const uint8_t* digest, size_t len, char* text);

#ifdef __cplusplus
}
#endif

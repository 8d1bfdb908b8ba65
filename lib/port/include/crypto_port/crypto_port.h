/*
 * The crypto port: random bytes, message digests (SHA-256, MD5, SHA-1), HKDF-SHA-256 and
 * AES-256-GCM, as the board's crypto engine or library provides them. The firmware's digests
 * (toolbox/digest.h), its sealed secrets (toolbox/secret_seal.h) and the SNTP client's nonces
 * go through it; the TLS port is the only other firmware code that meets a crypto library.
 *
 * Failures the board can have (no memory for a context, no entropy) are results: the callers
 * decide whether they are fatal. Wrong arguments are misuse.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Random bytes --------------------------------------------------------------------------- */

/* Fills out with size bytes from the board's cryptographic random source; false when it has
 * none to give. */
bool crypto_port_random(void* out, size_t size);

/* ---- Digests -------------------------------------------------------------------------------- */

typedef enum {
    CryptoPortDigestSha256 = 0,
    CryptoPortDigestMd5 = 1,
    CryptoPortDigestSha1 = 2,
} CryptoPortDigestKind;

#define CRYPTO_PORT_DIGEST_MAX_SIZE 32

/* Bytes of a digest of this kind. */
size_t crypto_port_digest_size(CryptoPortDigestKind kind);

/* A digest fed in pieces. NULL when there is no room for one. */
typedef struct CryptoPortDigest CryptoPortDigest;
CryptoPortDigest* crypto_port_digest_alloc(CryptoPortDigestKind kind);
void crypto_port_digest_free(CryptoPortDigest* digest);
bool crypto_port_digest_update(CryptoPortDigest* digest, const void* data, size_t size);
/* Writes the digest of everything fed since the start (or the last finish) into out, which
 * holds crypto_port_digest_size bytes, and starts over. */
bool crypto_port_digest_finish(CryptoPortDigest* digest, uint8_t* out);

/* The digest of one buffer into out. */
bool crypto_port_digest(CryptoPortDigestKind kind, const void* data, size_t size, uint8_t* out);

/* ---- Key derivation ------------------------------------------------------------------------- */

/* HKDF with SHA-256, extract then expand: out_size bytes (at most 255 * 32) from the input key
 * material, the salt and the info (salt and info may be empty). */
bool crypto_port_hkdf_sha256(const void* key, size_t key_size, const void* salt, size_t salt_size,
                             const void* info, size_t info_size, void* out, size_t out_size);

/* ---- Authenticated encryption --------------------------------------------------------------- */

#define CRYPTO_PORT_AES256_KEY_SIZE 32
#define CRYPTO_PORT_GCM_TAG_SIZE 16

/* AES-256-GCM over size bytes from in to out (which may be in), authenticating aad too (may be
 * empty). Encrypting writes the tag. Decrypting checks it and returns false when it does not
 * match; out then holds nothing the caller may use. */
bool crypto_port_aes256_gcm_encrypt(const uint8_t key[CRYPTO_PORT_AES256_KEY_SIZE],
                                    const uint8_t* nonce, size_t nonce_size, const void* aad,
                                    size_t aad_size, const void* in, size_t size, void* out,
                                    uint8_t tag[CRYPTO_PORT_GCM_TAG_SIZE]);
bool crypto_port_aes256_gcm_decrypt(const uint8_t key[CRYPTO_PORT_AES256_KEY_SIZE],
                                    const uint8_t* nonce, size_t nonce_size, const void* aad,
                                    size_t aad_size, const void* in, size_t size, void* out,
                                    const uint8_t tag[CRYPTO_PORT_GCM_TAG_SIZE]);

/* ---- Wiping --------------------------------------------------------------------------------- */

/* Clears size bytes (keys, plain text) in a way the compiler cannot leave out. */
void crypto_port_wipe(void* data, size_t size);

#ifdef __cplusplus
}
#endif

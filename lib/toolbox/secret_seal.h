/*
 * Secrets kept in settings files (the Wi-Fi passphrase, the API access key) are sealed to this
 * device: AES-256-GCM under a key derived with HKDF-SHA-256 from the device key in OTP and a
 * purpose label, a fresh random 12-byte nonce per seal, written as
 * "seal1:" + base64(nonce | cipher text | 16-byte tag). A file copied to another device, a value
 * moved to another field or an edited value does not open.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <vemi/core/vemi_string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SECRET_SEAL_PREFIX "seal1:"
/* The largest secret a seal holds (passphrases and keys are far shorter). */
#define SECRET_SEAL_MAX_SIZE 1024

typedef enum {
    SecretSealOk = 0,
    SecretSealErrorFormat, /* not a sealed value, or damaged beyond decoding */
    SecretSealErrorAuth,   /* sealed on another device, for another purpose, or altered */
    SecretSealErrorSize,   /* the secret does not fit the caller's buffer */
} SecretSealStatus;

/* True when text is a sealed value (starts with "seal1:"). */
bool secret_seal_is_sealed(const char* text);

/* Seals size bytes (at most SECRET_SEAL_MAX_SIZE) for the purpose label into out (replaced). */
void secret_seal(const char* purpose, const void* secret, size_t size, VemiString* out);

/* Opens a value sealed for the same purpose on this device: out gets the bytes (not
 * NUL-terminated), *size their count. Nothing is written to out unless the value opens. */
SecretSealStatus secret_unseal(const char* purpose, const char* text, void* out, size_t capacity,
                               size_t* size);

const char* secret_seal_status_text(SecretSealStatus status);

#ifdef __cplusplus
}
#endif

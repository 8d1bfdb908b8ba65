/*
 * The client of the co-processor's TLS key store (intercom channel 7): signatures made with a
 * key that never leaves the co-processor, and the certificates that go with its keys. The TLS
 * handshake of the cloud link uses slot 1 to sign and the certificates of slots 1 and 0.
 *
 * Each call is one exchange: it installs its channel callback, sends the request, waits at most
 * 200 ms for the answer and removes the callback. Calls from several threads take turns.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message types (32 bits on the wire). */
typedef enum {
    TlsCryptoSignRequest = 0,
    TlsCryptoSignResponse = 1,
    TlsCryptoCertRequest = 2,
    TlsCryptoCertResponse = 3,
    TlsCryptoError = 0xFFFFFFFF,
} TlsCryptoCmd;

/* Every message starts with this header; data_size bytes of data follow it. */
typedef struct __attribute__((packed)) {
    uint32_t type;
    uint32_t data_size;
    uint8_t key_slot;
    uint8_t reserved[3];
} TlsCryptoMessageHeader;

#define TLS_CRYPTO_MESSAGE_DATA_MAX 800u

typedef struct __attribute__((packed)) {
    TlsCryptoMessageHeader header;
    uint8_t data[TLS_CRYPTO_MESSAGE_DATA_MAX];
} TlsCryptoMessageGeneric;

/* The on-system-start hook: the key store needs no set-up on this device. */
void tls_crypto_client_init(void);

/* Asks the co-processor to sign a digest (hash_len at most 800) with the key in key_slot. On
 * success the signature (DER) is in sign_buf and its length in *sign_len. False on an error
 * answer, a time-out, or a signature that does not fit sign_buf_size. */
bool tls_crypto_client_sign(uint8_t key_slot, const uint8_t* hash, size_t hash_len,
                            uint8_t* sign_buf, size_t sign_buf_size, size_t* sign_len);

/* The certificate (DER) of key_slot in a new buffer that the caller frees, its length in
 * *cert_len; NULL on an error answer or a time-out. */
uint8_t* tls_crypto_client_get_cert(uint8_t key_slot, size_t* cert_len);

/* Checks a message from the co-processor: a whole header and data_size equal to the bytes that
 * follow it. On success *header holds the header and *data points at the data. */
bool tls_crypto_message_parse(const uint8_t* message, size_t size, TlsCryptoMessageHeader* header,
                              const uint8_t** data);

#ifdef __cplusplus
}
#endif

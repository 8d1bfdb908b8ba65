/*
 * The device's TLS client identity, kept by the co-processor's key store: the certificate chain
 * (slot 1, the device, then slot 0, its issuer) and a signer that asks the key store to sign
 * with slot 1. Hand tls_crypto_identity_get to net_tls_start; the private key never leaves the
 * co-processor.
 *
 * Made on the thread that runs the handshake (the signer blocks that thread for up to the key
 * store's 200 ms answer time per signature, as the key-store client does).
 */
#pragma once

#include <netkit/net_tls.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TlsCryptoIdentity TlsCryptoIdentity;

/* Fetches both certificates; NULL (with "Cert get error (slot %u)" logged) when the key store
 * does not give one. */
TlsCryptoIdentity* tls_crypto_identity_alloc(void);
void tls_crypto_identity_free(TlsCryptoIdentity* identity);
/* The identity for NetTlsOpts, valid while the object lives. */
const NetTlsIdentity* tls_crypto_identity_get(TlsCryptoIdentity* identity);

#ifdef __cplusplus
}
#endif

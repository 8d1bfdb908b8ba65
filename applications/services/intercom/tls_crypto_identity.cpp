/*
 * Builds the TLS identity from the key store: the two certificates are fetched once into buffers
 * this object owns, a chain points at them, and a signer callback forwards each digest to slot 1.
 */
#include "tls_crypto_identity.h"

#include <vemi/core/check.h>
#include <vemi/core/log.h>

#include "tls_crypto_client.h"

#define TAG "TlsCryptoClient"

namespace {

constexpr uint8_t kDeviceSlot = 1;
constexpr uint8_t kIssuerSlot = 0;

// The context argument is ignored, and the digest length passed on is always 32.
bool sign_in_key_store(void*, const uint8_t digest[32], uint8_t* sig, size_t sig_size,
                       size_t* sig_len) {
    return tls_crypto_client_sign(kDeviceSlot, digest, 32, sig, sig_size, sig_len);
}

}  // namespace

struct TlsCryptoIdentity {
    uint8_t* der[2];
    NetTlsCert chain[2];
    NetTlsIdentity identity;
};

extern "C" {

TlsCryptoIdentity* tls_crypto_identity_alloc(void) {
    // calloc leaves both der pointers NULL, so tls_crypto_identity_free can release a half-filled
    // object when a fetch fails.
    auto* id = static_cast<TlsCryptoIdentity*>(calloc(1, sizeof(TlsCryptoIdentity)));
    const uint8_t slots[2] = {kDeviceSlot, kIssuerSlot};
    for (size_t i = 0; i < 2; i++) {
        size_t len = 0;
        id->der[i] = tls_crypto_client_get_cert(slots[i], &len);
        if (!id->der[i]) {
            VEMI_LOG_E(TAG, "Cert get error (slot %u)", unsigned(slots[i]));
            tls_crypto_identity_free(id);
            return nullptr;
        }
        id->chain[i] = NetTlsCert{id->der[i], len};
    }
    // identity points at chain inside this same object, so it is valid only until the object is
    // freed.
    id->identity = NetTlsIdentity{id->chain, 2, sign_in_key_store, nullptr};
    return id;
}

void tls_crypto_identity_free(TlsCryptoIdentity* identity) {
    if (!identity) return;
    for (uint8_t* der : identity->der)
        if (der) free(der);
    free(identity);
}

const NetTlsIdentity* tls_crypto_identity_get(TlsCryptoIdentity* identity) {
    vemi_check(identity, "no TLS identity");
    return &identity->identity;
}

}  // extern "C"

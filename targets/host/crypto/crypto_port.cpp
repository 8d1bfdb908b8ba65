// The crypto port on the host board, over OpenSSL: the one place besides the TLS port where
// the firmware's cryptography meets the library, so that it can be swapped for a device's
// engine.

#include <crypto_port/crypto_port.h>
#include <kernel/kernel.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

// kind is kept so that finishing can start the same algorithm again on ctx.
struct CryptoPortDigest {
    CryptoPortDigestKind kind;
    EVP_MD_CTX* ctx;
};

namespace {

const EVP_MD* md_of(CryptoPortDigestKind kind) {
    switch (kind) {
        case CryptoPortDigestSha256:
            return EVP_sha256();
        case CryptoPortDigestMd5:
            return EVP_md5();
        case CryptoPortDigestSha1:
            return EVP_sha1();
    }
    // An unknown kind halts the kernel, so md_of never returns null.
    kernel_fatal("unknown digest kind");
}

// OpenSSL counts in int: larger buffers go in int-sized steps.
constexpr size_t kStep = size_t(INT_MAX) & ~size_t(15);

// Shared by encryption and decryption. Bad arguments (null pointers, a zero or over-int nonce,
// over-int AAD) are fatal; a failure inside OpenSSL returns false. tag is written when encrypting
// and read when decrypting.
bool gcm(bool encrypt, const uint8_t* key, const uint8_t* nonce, size_t nonce_size, const void* aad,
         size_t aad_size, const void* in, size_t size, void* out, uint8_t* tag) {
    if (!key || !nonce || nonce_size == 0 || nonce_size > INT_MAX || aad_size > INT_MAX ||
        (size && (!in || !out)) || (aad_size && !aad) || !tag)
        kernel_fatal("bad AES-GCM arguments");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    int n = 0;
    // The cipher is set up before the IV length is changed, and only then are the key and nonce
    // given, so nonces of any accepted length work. AAD goes in with a null output buffer.
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(nonce_size), nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, encrypt) == 1 &&
              (aad_size == 0 || EVP_CipherUpdate(ctx, nullptr, &n, static_cast<const uint8_t*>(aad),
                                                 int(aad_size)) == 1);
    const auto* src = static_cast<const uint8_t*>(in);
    auto* dst = static_cast<uint8_t*>(out);
    // kStep is INT_MAX rounded down to a multiple of 16, which is 2147483632. A 3221225472-byte
    // input goes in as 2147483632 bytes, then 1073741840.
    for (size_t done = 0; ok && done < size;) {
        size_t step = std::min(size - done, kStep);
        ok = EVP_CipherUpdate(ctx, dst + done, &n, src + done, int(step)) == 1;
        done += step;
    }
    // The expected tag has to be set before the final step, because that step compares it.
    if (ok && !encrypt)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, CRYPTO_PORT_GCM_TAG_SIZE, tag) == 1;
    // GCM writes nothing in its final step.
    uint8_t last[16];
    // On decryption this is where a wrong tag, key, nonce or AAD makes the call fail.
    if (ok) ok = EVP_CipherFinal_ex(ctx, last, &n) == 1;
    if (ok && encrypt)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, CRYPTO_PORT_GCM_TAG_SIZE, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // A failed decryption wipes everything written to out, so unverified plaintext never remains.
    // A failed encryption leaves out as it is.
    if (!ok && !encrypt && size) OPENSSL_cleanse(out, size);
    return ok;
}

}  // namespace

extern "C" {

// A size of zero accepts a null out and returns true. On failure, some leading bytes may already
// have been written.
bool crypto_port_random(void* out, size_t size) {
    if (size && !out) kernel_fatal("bad random-bytes arguments");
    auto* dst = static_cast<uint8_t*>(out);
    for (size_t done = 0; done < size;) {
        size_t step = std::min(size - done, kStep);
        if (RAND_bytes(dst + done, int(step)) != 1) return false;
        done += step;
    }
    return true;
}

size_t crypto_port_digest_size(CryptoPortDigestKind kind) {
    return size_t(EVP_MD_get_size(md_of(kind)));
}

// Returns null when OpenSSL cannot make or start the context, and frees the context in the second
// case.
CryptoPortDigest* crypto_port_digest_alloc(CryptoPortDigestKind kind) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return nullptr;
    if (EVP_DigestInit_ex(ctx, md_of(kind), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return nullptr;
    }
    return new CryptoPortDigest{kind, ctx};
}

void crypto_port_digest_free(CryptoPortDigest* digest) {
    // Null is accepted and ignored.
    if (!digest) return;
    EVP_MD_CTX_free(digest->ctx);
    delete digest;
}

bool crypto_port_digest_update(CryptoPortDigest* digest, const void* data, size_t size) {
    if (!digest || (size && !data)) kernel_fatal("bad digest arguments");
    // A zero-size update returns true without calling OpenSSL.
    return size == 0 || EVP_DigestUpdate(digest->ctx, data, size) == 1;
}

bool crypto_port_digest_finish(CryptoPortDigest* digest, uint8_t* out) {
    if (!digest || !out) kernel_fatal("bad digest arguments");
    unsigned int len = 0;
    // out must hold crypto_port_digest_size bytes. After the final step the context is started
    // again with the same algorithm, so the object can hash a new message. The result is false if
    // either step fails.
    return EVP_DigestFinal_ex(digest->ctx, out, &len) == 1 &&
           EVP_DigestInit_ex(digest->ctx, md_of(digest->kind), nullptr) == 1;
}

bool crypto_port_digest(CryptoPortDigestKind kind, const void* data, size_t size, uint8_t* out) {
    if (!out || (size && !data)) kernel_fatal("bad digest arguments");
    unsigned int len = 0;
    // One-shot form: no object is allocated.
    return EVP_Digest(data, size, out, &len, md_of(kind), nullptr) == 1;
}

bool crypto_port_hkdf_sha256(const void* key, size_t key_size, const void* salt, size_t salt_size,
                             const void* info, size_t info_size, void* out, size_t out_size) {
    // The output may not exceed 255 blocks of SHA-256's 32 bytes, which is 8160 bytes. A zero-size
    // key must still be a non-null pointer.
    if (!key || !out || (salt_size && !salt) || (info_size && !info) || out_size == 0 ||
        out_size > 255 * 32)
        kernel_fatal("bad HKDF arguments");
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return false;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The fetched method is released as soon as the context exists.
    EVP_KDF_free(kdf);
    if (!ctx) return false;
    // OpenSSL takes the parameters as non-const pointers; it only reads them. An empty salt or
    // info is left out (HKDF reads no salt as zeros, no info as empty).
    OSSL_PARAM params[5];
    size_t n = 0;
    params[n++] =
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<void*>(key), key_size);
    if (salt_size)
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                        const_cast<void*>(salt), salt_size);
    if (info_size)
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                        const_cast<void*>(info), info_size);
    params[n] = OSSL_PARAM_construct_end();
    // The salt and info pointers must stay valid until this call returns.
    bool ok = EVP_KDF_derive(ctx, static_cast<uint8_t*>(out), out_size, params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

bool crypto_port_aes256_gcm_encrypt(const uint8_t key[CRYPTO_PORT_AES256_KEY_SIZE],
                                    const uint8_t* nonce, size_t nonce_size, const void* aad,
                                    size_t aad_size, const void* in, size_t size, void* out,
                                    uint8_t tag[CRYPTO_PORT_GCM_TAG_SIZE]) {
    return gcm(true, key, nonce, nonce_size, aad, aad_size, in, size, out, tag);
}

bool crypto_port_aes256_gcm_decrypt(const uint8_t key[CRYPTO_PORT_AES256_KEY_SIZE],
                                    const uint8_t* nonce, size_t nonce_size, const void* aad,
                                    size_t aad_size, const void* in, size_t size, void* out,
                                    const uint8_t tag[CRYPTO_PORT_GCM_TAG_SIZE]) {
    // OpenSSL takes the expected tag through a non-const pointer; it only reads it.
    return gcm(false, key, nonce, nonce_size, aad, aad_size, in, size, out,
               const_cast<uint8_t*>(tag));
}

// A zero size skips OpenSSL, so data may then be null.
void crypto_port_wipe(void* data, size_t size) {
    if (size) OPENSSL_cleanse(data, size);
}

}  // extern "C"

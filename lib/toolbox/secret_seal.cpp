#include "secret_seal.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <vemi/core/check.h>
#include <vemi_hal/vemi_hal_otp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kPrefixSize = sizeof(SECRET_SEAL_PREFIX) - 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;

// Wipes a key or plain text when it goes out of scope, whatever path leaves the function.
template <size_t N>
struct Wiped {
    uint8_t bytes[N];
    ~Wiped() { OPENSSL_cleanse(bytes, N); }
};

void derive_key(const char* purpose, uint8_t key[kKeySize]) {
    Wiped<VEMI_HAL_OTP_DEVICE_KEY_SIZE> device;
    vemi_hal_otp_get_device_key(device.bytes);

    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    vemi_check(kdf);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    vemi_check(ctx);
    static const char salt[] = "plim-bar settings seal";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, device.bytes, sizeof(device.bytes)),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt),
                                          sizeof(salt) - 1),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(purpose),
                                          strlen(purpose)),
        OSSL_PARAM_construct_end(),
    };
    int ok = EVP_KDF_derive(ctx, key, kKeySize, params);
    EVP_KDF_CTX_free(ctx);
    vemi_check(ok == 1);
}

// AES-256-GCM one way or the other. Encrypting always succeeds; decrypting fails on a bad tag.
bool gcm(bool encrypt, const uint8_t key[kKeySize], const uint8_t* nonce, const uint8_t* in,
         size_t size, uint8_t* out, uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    vemi_check(ctx);
    int n = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, encrypt) == 1 &&
              // The format tag is authenticated too, so a future format cannot be confused with
              // this one.
              EVP_CipherUpdate(ctx, nullptr, &n, reinterpret_cast<const uint8_t*>(SECRET_SEAL_PREFIX),
                               int(kPrefixSize)) == 1 &&
              (size == 0 || EVP_CipherUpdate(ctx, out, &n, in, int(size)) == 1);
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) == 1;
    if (ok) ok = EVP_CipherFinal_ex(ctx, out + size, &n) == 1;
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    vemi_check(ok || !encrypt);
    return ok;
}

std::string encode(const std::vector<uint8_t>& blob) {
    std::string text(4 * ((blob.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(text.data()), blob.data(), int(blob.size()));
    text.resize(size_t(n));
    return text;
}

}  // namespace

extern "C" {

bool secret_seal_is_sealed(const char* text) {
    return text && strncmp(text, SECRET_SEAL_PREFIX, kPrefixSize) == 0;
}

void secret_seal(const char* purpose, const void* secret, size_t size, VemiString* out) {
    vemi_check(purpose && out && (secret || size == 0));
    vemi_check(size <= SECRET_SEAL_MAX_SIZE);

    Wiped<kKeySize> key;
    derive_key(purpose, key.bytes);
    std::vector<uint8_t> blob(kNonceSize + size + kTagSize);
    vemi_check(RAND_bytes(blob.data(), int(kNonceSize)) == 1);
    gcm(true, key.bytes, blob.data(), static_cast<const uint8_t*>(secret), size,
        blob.data() + kNonceSize, blob.data() + kNonceSize + size);

    vemi_string_set_str(out, SECRET_SEAL_PREFIX);
    vemi_string_cat_str(out, encode(blob).c_str());
}

SecretSealStatus secret_unseal(const char* purpose, const char* text, void* out, size_t capacity,
                               size_t* size) {
    vemi_check(purpose && text && size && (out || capacity == 0));
    if (!secret_seal_is_sealed(text)) return SecretSealErrorFormat;
    const char* b64 = text + kPrefixSize;
    size_t b64_size = strlen(b64);
    constexpr size_t kMaxText = 4 * ((kNonceSize + SECRET_SEAL_MAX_SIZE + kTagSize + 2) / 3);
    if (b64_size == 0 || b64_size % 4 != 0 || b64_size > kMaxText) return SecretSealErrorFormat;

    // EVP_DecodeBlock counts the padding as zero bytes: take them off again.
    std::vector<uint8_t> blob(b64_size / 4 * 3);
    int n = EVP_DecodeBlock(blob.data(), reinterpret_cast<const uint8_t*>(b64), int(b64_size));
    if (n < 0) return SecretSealErrorFormat;
    size_t padding = (b64[b64_size - 1] == '=') + (b64[b64_size - 2] == '=');
    if (size_t(n) < padding) return SecretSealErrorFormat;
    blob.resize(size_t(n) - padding);
    if (blob.size() < kNonceSize + kTagSize) return SecretSealErrorFormat;
    // Only the one canonical spelling is accepted (no stray bits in the last character).
    std::string canonical = encode(blob);
    if (canonical != b64) return SecretSealErrorFormat;

    size_t plain_size = blob.size() - kNonceSize - kTagSize;
    if (plain_size > SECRET_SEAL_MAX_SIZE) return SecretSealErrorFormat;
    if (plain_size > capacity) return SecretSealErrorSize;
    Wiped<kKeySize> key;
    derive_key(purpose, key.bytes);
    Wiped<SECRET_SEAL_MAX_SIZE + 16> plain;  // GCM's final step writes nothing; room to spare
    if (!gcm(false, key.bytes, blob.data(), blob.data() + kNonceSize, plain_size, plain.bytes,
             blob.data() + kNonceSize + plain_size))
        return SecretSealErrorAuth;
    if (plain_size) memcpy(out, plain.bytes, plain_size);
    *size = plain_size;
    return SecretSealOk;
}

const char* secret_seal_status_text(SecretSealStatus status) {
    switch (status) {
        case SecretSealOk: return "ok";
        case SecretSealErrorFormat: return "not a sealed value";
        case SecretSealErrorAuth: return "sealed on another device or altered";
        case SecretSealErrorSize: return "secret too long";
    }
    return "unknown";
}

}  // extern "C"

/*
 * Seals and opens secrets with AES-256-GCM. derive_key builds a per-purpose key from the OTP
 * device key. secret_seal lays out nonce, cipher text and tag in one buffer and writes the prefix
 * plus its base64. secret_unseal checks the text, then its base64, before authenticated decryption
 * lets anything reach the caller. Keys and plain text sit in Wiped buffers, erased on every
 * return.
 */
#include "secret_seal.h"

#include <crypto_port/crypto_port.h>
#include <netkit/net_base64.h>
#include <vemi/core/check.h>
#include <vemi/core/cpp_alloc.h>
#include <vemi_hal/vemi_hal_otp.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr size_t kPrefixSize = sizeof(SECRET_SEAL_PREFIX) - 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = CRYPTO_PORT_GCM_TAG_SIZE;
constexpr size_t kKeySize = CRYPTO_PORT_AES256_KEY_SIZE;

// Wipes a key or plain text when it goes out of scope, whatever path leaves the function.
template <size_t N>
struct Wiped {
    uint8_t bytes[N];
    ~Wiped() { crypto_port_wipe(bytes, N); }
};

void derive_key(const char* purpose, uint8_t key[kKeySize]) {
    Wiped<VEMI_HAL_OTP_DEVICE_KEY_SIZE> device;
    // The device key is read into a Wiped buffer, so it is erased as soon as the key has been
    // derived.
    vemi_hal_otp_get_device_key(device.bytes);
    static const char salt[] = "plim-bar settings seal";
    vemi_check(crypto_port_hkdf_sha256(device.bytes, sizeof(device.bytes), salt, sizeof(salt) - 1,
                                       purpose, strlen(purpose), key, kKeySize));
}

// The format tag is authenticated along with the secret, so a future format cannot be confused
// with this one.
const char kFormatTag[] = SECRET_SEAL_PREFIX;

vemi::string encode(const vemi::vector<uint8_t>& blob) {
    vemi::string text(NET_BASE64_ENCODED_SIZE(blob.size()), '\0');
    text.resize(net_base64_encode(blob.data(), blob.size(), text.data(), text.size()));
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
    // The buffer that gets encoded holds 12 nonce bytes, then size cipher bytes, then the 16-byte
    // tag. A 5-byte secret gives 33 bytes and 44 base64 characters.
    vemi::vector<uint8_t> blob(kNonceSize + size + kTagSize);
    vemi_check(crypto_port_random(blob.data(), kNonceSize), "no random bytes");
    vemi_check(crypto_port_aes256_gcm_encrypt(key.bytes, blob.data(), kNonceSize, kFormatTag,
                                              kPrefixSize, secret, size, blob.data() + kNonceSize,
                                              blob.data() + kNonceSize + size));

    vemi_string_set_str(out, SECRET_SEAL_PREFIX);
    vemi_string_cat_str(out, encode(blob).c_str());
}

SecretSealStatus secret_unseal(const char* purpose, const char* text, void* out, size_t capacity,
                               size_t* size) {
    vemi_check(purpose && text && size && (out || capacity == 0));
    if (!secret_seal_is_sealed(text)) return SecretSealErrorFormat;
    const char* b64 = text + kPrefixSize;
    size_t b64_size = strlen(b64);
    // This is the longest text a maximum-size seal produces: 12 + 1024 + 16 = 1052 bytes encode to
    // 4 * 351 = 1404 characters.
    constexpr size_t kMaxText = 4 * ((kNonceSize + SECRET_SEAL_MAX_SIZE + kTagSize + 2) / 3);
    if (b64_size == 0 || b64_size % 4 != 0 || b64_size > kMaxText) return SecretSealErrorFormat;

    // Every 4 characters give at most 3 bytes, so this buffer holds any valid text; padding makes
    // the decoded count smaller.
    vemi::vector<uint8_t> blob(b64_size / 4 * 3);
    int n = net_base64_decode(b64, b64_size, blob.data(), blob.size());
    if (n < 0) return SecretSealErrorFormat;
    blob.resize(size_t(n));
    if (blob.size() < kNonceSize + kTagSize) return SecretSealErrorFormat;
    // Only the one canonical spelling is accepted (no stray bits in the last character).
    if (encode(blob) != b64) return SecretSealErrorFormat;

    size_t plain_size = blob.size() - kNonceSize - kTagSize;
    // This case can occur: 1404 characters without padding decode to 1053 bytes, a plain size of
    // 1025.
    if (plain_size > SECRET_SEAL_MAX_SIZE) return SecretSealErrorFormat;
    // The size is checked before decryption, so a value too large for the buffer reports
    // SecretSealErrorSize whether or not it would authenticate.
    if (plain_size > capacity) return SecretSealErrorSize;
    Wiped<kKeySize> key;
    derive_key(purpose, key.bytes);
    // Decryption goes into this local buffer rather than into out, which is what keeps out
    // untouched when the tag check fails.
    Wiped<SECRET_SEAL_MAX_SIZE> plain;
    if (!crypto_port_aes256_gcm_decrypt(key.bytes, blob.data(), kNonceSize, kFormatTag, kPrefixSize,
                                        blob.data() + kNonceSize, plain_size, plain.bytes,
                                        blob.data() + kNonceSize + plain_size))
        return SecretSealErrorAuth;
    // The copy is skipped for an empty secret, where out may be null with a capacity of 0.
    if (plain_size) memcpy(out, plain.bytes, plain_size);
    *size = plain_size;
    return SecretSealOk;
}

const char* secret_seal_status_text(SecretSealStatus status) {
    switch (status) {
        case SecretSealOk:
            return "ok";
        case SecretSealErrorFormat:
            return "not a sealed value";
        case SecretSealErrorAuth:
            return "sealed on another device or altered";
        case SecretSealErrorSize:
            return "secret too long";
    }
    return "unknown";
}

}  // extern "C"

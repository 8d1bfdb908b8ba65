// The host board's crypto port against published vectors (HKDF from its RFC, AES-256-GCM from
// the mode's published test cases), both ways, and what a decryption does with anything altered.

#include <crypto_port/crypto_port.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits per byte. The `i + 1 < size` bound drops an odd trailing digit, an empty
// string gives no bytes, and std::stoul throws on a pair that is not hex.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// `okm` is kept as hex text, and half its length is the number of bytes asked of the derivation.
struct HkdfVector {
    const char* name;
    Bytes key, salt, info;
    std::string okm;
};

// `cipher` and `tag` are lowercase hex, the form hex() produces, so results are compared as
// strings.
struct GcmVector {
    const char* name;
    Bytes key, nonce, aad, plain;
    std::string cipher, tag;
};

std::vector<GcmVector> gcm_vectors() {
    // 64 hex digits, so 32 bytes: the key size the AES-256 calls take.
    const Bytes k16 = from_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    // The first two cases use value-initialised key and nonce. The third has 20 bytes of aad and
    // 60 bytes of plain text, which is three full 16-byte blocks and 12 bytes more.
    return {
        {"empty", Bytes(32), Bytes(12), {}, {}, "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"one block",
         Bytes(32),
         Bytes(12),
         {},
         Bytes(16),
         "cea7403d4d606b6e074ec5d3baf39d18",
         "d0d1c8a799996bf0265b98b5d48ab919"},
        {"partial block with aad", k16, from_hex("cafebabefacedbaddecaf888"),
         from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
         from_hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                  "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39"),
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
         "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
}

// Writes the high nibble and then the low one for each byte, in lowercase, so 0xAB becomes "ab".
std::string hex(const uint8_t* data, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

}  // namespace

TEST(CryptoPort, HkdfSha256GivesTheStandardKeys) {
    // The second vector passes empty salt and info: size 0 and whatever data() gives for an empty
    // vector.
    const HkdfVector vectors[] = {
        {"salt and info", Bytes(22, 0x0b), from_hex("000102030405060708090a0b0c"),
         from_hex("f0f1f2f3f4f5f6f7f8f9"),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"neither salt nor info",
         Bytes(22, 0x0b),
         {},
         {},
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const HkdfVector& v : vectors) {
        // The output size comes from the expected text. For example, 84 hex digits ask for 42
        // bytes.
        Bytes okm(v.okm.size() / 2);
        ASSERT_TRUE(crypto_port_hkdf_sha256(v.key.data(), v.key.size(), v.salt.data(),
                                            v.salt.size(), v.info.data(), v.info.size(), okm.data(),
                                            okm.size()))
            << v.name;
        EXPECT_EQ(hex(okm.data(), okm.size()), v.okm) << v.name;
    }
}

TEST(CryptoPort, AesGcmMatchesThePublishedVectorsBothWays) {
    for (const GcmVector& v : gcm_vectors()) {
        // GCM output is as long as its input; the tag has a fixed size of its own.
        Bytes cipher(v.plain.size());
        uint8_t tag[CRYPTO_PORT_GCM_TAG_SIZE];
        ASSERT_TRUE(crypto_port_aes256_gcm_encrypt(v.key.data(), v.nonce.data(), v.nonce.size(),
                                                   v.aad.data(), v.aad.size(), v.plain.data(),
                                                   v.plain.size(), cipher.data(), tag))
            << v.name;
        EXPECT_EQ(hex(cipher.data(), cipher.size()), v.cipher) << v.name;
        EXPECT_EQ(hex(tag, sizeof tag), v.tag) << v.name;

        // Decrypting in place gives the plain text back.
        ASSERT_TRUE(crypto_port_aes256_gcm_decrypt(v.key.data(), v.nonce.data(), v.nonce.size(),
                                                   v.aad.data(), v.aad.size(), cipher.data(),
                                                   cipher.size(), cipher.data(), tag))
            << v.name;
        // Decryption here reads and writes the same buffer, and the buffer must end up equal to
        // the plain text.
        EXPECT_EQ(cipher, v.plain) << v.name;
    }
}

TEST(CryptoPort, AesGcmOpensNothingThatWasAltered) {
    // The last vector is used because all five of its parts are non-empty, so each one has a
    // middle byte to flip.
    const GcmVector v = gcm_vectors().back();
    const Bytes sealed = from_hex(v.cipher);
    const Bytes tag = from_hex(v.tag);
    enum Part { Key, Nonce, Aad, Cipher, Tag };
    for (Part part : {Key, Nonce, Aad, Cipher, Tag}) {
        // Each round starts from fresh copies, so exactly one part differs from the sealed
        // original.
        Bytes key = v.key, nonce = v.nonce, aad = v.aad, cipher = sealed, t = tag;
        Bytes& altered = part == Key      ? key
                         : part == Nonce  ? nonce
                         : part == Aad    ? aad
                         : part == Cipher ? cipher
                                          : t;
        // Flips the lowest bit of the middle byte. In the 60-byte cipher text, that is byte 30.
        altered[altered.size() / 2] ^= 0x01;
        // `out` starts as 0xAA bytes. The check below requires that a refused decryption has not
        // left the plain text in it.
        Bytes out(cipher.size(), 0xAA);
        EXPECT_FALSE(crypto_port_aes256_gcm_decrypt(key.data(), nonce.data(), nonce.size(),
                                                    aad.data(), aad.size(), cipher.data(),
                                                    cipher.size(), out.data(), t.data()))
            << "altered part " << part;
        EXPECT_NE(out, v.plain) << "no plain text left behind, part " << part;
    }
}

TEST(CryptoPort, RandomBytesAreFreshEachTime) {
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_TRUE(crypto_port_random(a, sizeof a));
    ASSERT_TRUE(crypto_port_random(b, sizeof b));
    EXPECT_NE(hex(a, sizeof a), hex(b, sizeof b));
    EXPECT_NE(hex(a, sizeof a), std::string(64, '0'));
}

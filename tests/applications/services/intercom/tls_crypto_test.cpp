// The TLS key-store client against the co-processor model: signatures that verify against the
// certificate's key with OpenSSL, certificates that chain and survive a restart, error answers
// and time-outs, and answers that break the channel's rules.

#include <intercom/intercom_frame.h>
#include <intercom/tls_crypto_client.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <vemi/core/memmgr.h>
#include <vemi/core/vemi_kernel.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware_run.h"
#include "link_fixture.h"

namespace {

bool log_has(const std::string& text) {
    return firmware_log().find(text) != std::string::npos;
}

std::vector<uint8_t> get_cert(uint8_t slot) {
    size_t len = 0;
    uint8_t* cert = tls_crypto_client_get_cert(slot, &len);
    if (!cert) return {};
    std::vector<uint8_t> out(cert, cert + len);
    memmgr_free(cert);
    return out;
}

X509* parse_cert(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, long(der.size()));
}

// The co-processor's answer to the next request on channel 7, as raw message bytes.
std::vector<uint8_t> message(uint32_t type, uint32_t data_size, uint8_t slot, size_t data_bytes) {
    std::vector<uint8_t> m(12 + data_bytes, 0x5A);
    std::memcpy(m.data(), &type, 4);
    std::memcpy(m.data() + 4, &data_size, 4);
    m[8] = slot;
    return m;
}

// Answers the next request on channel 7 with a frame carrying the first `carried` bytes of
// `answer`; the rest of it lies in the frame's filler, where a reader that trusts the header
// would find it.
void answer_with(sim::NwpModel& model, std::vector<uint8_t> answer, size_t carried) {
    model.set_frame_tap([&model, answer, carried](uint8_t channel, const uint8_t*, size_t) {
        if (channel != 7) return false;
        IntercomFrame frame;
        std::memset(&frame, 0, sizeof frame);
        std::memcpy(frame.data, answer.data(), answer.size());
        intercom_frame_fill(&frame, 7, answer.data(), carried);
        model.send_raw_frame(reinterpret_cast<const uint8_t*>(&frame));
        return true;
    });
}

}  // namespace

TEST_F(LinkTest, SignaturesVerifyAgainstTheDeviceCertificate) {
    std::vector<uint8_t> first_cert;
    with_link([&](Link&) {
        std::vector<uint8_t> issuer_der = get_cert(0);
        std::vector<uint8_t> device_der = get_cert(1);
        ASSERT_FALSE(issuer_der.empty());
        ASSERT_FALSE(device_der.empty());
        first_cert = device_der;
        X509* issuer = parse_cert(issuer_der);
        X509* device = parse_cert(device_der);
        ASSERT_NE(issuer, nullptr);
        ASSERT_NE(device, nullptr);
        EVP_PKEY* issuer_key = X509_get0_pubkey(issuer);
        EVP_PKEY* device_key = X509_get0_pubkey(device);
        EXPECT_EQ(X509_verify(device, issuer_key), 1);  // slot 0 issued slot 1
        EXPECT_EQ(EVP_PKEY_get_bits(device_key), 256);

        const char* text = "handshake transcript";
        uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(text), std::strlen(text), digest);
        uint8_t signature[128];
        size_t signature_len = 0;
        ASSERT_TRUE(tls_crypto_client_sign(1, digest, sizeof digest, signature, sizeof signature,
                                           &signature_len));
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(device_key, nullptr);
        ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()), 1);
        EXPECT_EQ(EVP_PKEY_verify(ctx, signature, signature_len, digest, sizeof digest), 1);
        digest[0] ^= 1;  // and only for that digest
        EXPECT_NE(EVP_PKEY_verify(ctx, signature, signature_len, digest, sizeof digest), 1);
        EVP_PKEY_CTX_free(ctx);
        X509_free(issuer);
        X509_free(device);
    });
    EXPECT_TRUE(log_has("TlsCryptoSignResponse len:"));
    EXPECT_TRUE(log_has("TlsCryptoCertResponse len:"));
    // Made on the first run and kept: the next start of the co-processor has the same one.
    with_link([&](Link&) { EXPECT_EQ(get_cert(1), first_cert); });
}

TEST_F(LinkTest, KeyStoreRefusalsAndSilence) {
    with_link([](Link& link) {
        uint8_t digest[32] = {1, 2, 3};
        uint8_t signature[128];
        size_t len = 0;
        EXPECT_FALSE(tls_crypto_client_sign(0, digest, sizeof digest, signature, sizeof signature,
                                            &len));  // slot 0 does not sign
        EXPECT_TRUE(get_cert(7).empty());            // no such slot
        EXPECT_FALSE(tls_crypto_client_sign(1, digest, sizeof digest, signature, 16, &len));

        // A co-processor that does not answer: the call gives up after 200 ms.
        link.model.set_frame_tap(
            [](uint8_t channel, const uint8_t*, size_t) { return channel == 7; });
        uint32_t t0 = vemi_get_tick();
        EXPECT_FALSE(
            tls_crypto_client_sign(1, digest, sizeof digest, signature, sizeof signature, &len));
        uint32_t waited = vemi_get_tick() - t0;
        EXPECT_GE(waited, 200u);
        EXPECT_LT(waited, 250u);
    });
    EXPECT_TRUE(log_has("917 returned error"));
    EXPECT_TRUE(log_has("Signature of "));
    EXPECT_TRUE(log_has("No answer from 917"));
}

TEST_F(LinkTest, KeyStoreAnswersThatBreakTheRulesAreNotUsed) {
    struct Case {
        const char* what;
        std::vector<uint8_t> answer;
        size_t carried;
        bool sign;  // ask for a signature (else a certificate of slot 1)
        bool ok;
    } cases[] = {
        // 8 bytes whose data_size makes 12 + data_size wrap to 8 in 32 bits; the slot byte
        // after them says 1.
        {"size wraps", message(3, 0xFFFFFFFC, 1, 0), 8, false, false},
        {"size larger than the frame", message(3, 40, 1, 20), 32, false, false},
        {"size smaller than the frame", message(3, 10, 1, 20), 32, false, false},
        {"header cut short", message(3, 0, 1, 0), 5, false, false},
        {"certificate filling the whole frame", message(3, 1007, 1, 1007), 1019, false, true},
        {"another slot", message(1, 64, 0, 64), 76, true, false},
        {"another type", message(3, 64, 1, 64), 76, true, false},
        {"signature filling the whole frame, too big for the buffer", message(1, 1007, 1, 1007),
         1019, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        with_link([&](Link& link) {
            answer_with(link.model, c.answer, c.carried);
            if (c.sign) {
                uint8_t digest[32] = {};
                uint8_t signature[128];
                size_t len = 0;
                EXPECT_EQ(tls_crypto_client_sign(1, digest, sizeof digest, signature,
                                                 sizeof signature, &len),
                          c.ok);
            } else {
                std::vector<uint8_t> cert = get_cert(1);
                EXPECT_EQ(!cert.empty(), c.ok);
                if (c.ok) {
                    ASSERT_EQ(cert.size(), c.answer.size() - 12);
                    EXPECT_TRUE(std::equal(cert.begin(), cert.end(), c.answer.begin() + 12));
                }
            }
        });
    }
}

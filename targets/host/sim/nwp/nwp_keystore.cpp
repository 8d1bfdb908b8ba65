/*
 * Loads the two key slots from the model's folder, or makes them anew, then answers requests on
 * channel 7. Keys are stored as PEM and certificates as DER, one file each per slot. on_frame
 * checks the header, then either returns a slot's certificate or signs a 32-byte digest with slot
 * 1. answer() builds the reply header and hands the send to the model's guarded timer, after a
 * delay for the chip's working time. The OpenSSL key handles sit behind the opaque Keys struct,
 * and the destructor frees them.
 */
#include "nwp_keystore.h"

#include <kernel/kernel.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>

#include "nwp_store.h"

namespace sim {

namespace {

// Message types in the header's first word; kError answers anything refused.
constexpr uint32_t kSignRequest = 0;
constexpr uint32_t kSignResponse = 1;
constexpr uint32_t kCertRequest = 2;
constexpr uint32_t kCertResponse = 3;
constexpr uint32_t kError = 0xFFFFFFFF;
// Type, size and slot with filler, before the payload.
constexpr size_t kHeaderBytes = 12;
constexpr size_t kDigestBytes = 32;
constexpr uint8_t kSigningSlot = 1;
// The key store's own working time: a signature takes a few milliseconds on the chip.
constexpr uint64_t kSignUs = 5000;
constexpr uint64_t kCertUs = 1000;

// Writes the key unencrypted into a memory BIO. The bytes are copied out before BIO_free, because
// the pointer from BIO_get_mem_data belongs to the BIO.
std::vector<uint8_t> key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::vector<uint8_t> out(p, p + n);
    BIO_free(bio);
    return out;
}

// Returns null for PEM that does not parse, and the constructor treats that as a failed load.
EVP_PKEY* key_from_pem(const std::vector<uint8_t>& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

std::vector<uint8_t> cert_der(X509* cert) {
    // The first call only measures; the second encodes through a copy of the pointer, because
    // i2d_X509 advances it.
    int n = i2d_X509(cert, nullptr);
    std::vector<uint8_t> out(size_t(n > 0 ? n : 0));
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

// A certificate for key, signed by issuer_key (itself for the issuer slot).
X509* make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
                EVP_PKEY* issuer_key) {
    X509* cert = X509_new();
    // The zero-based value 2 means an X.509 v3 certificate, which the extensions below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid whatever the device's clock says when it checks.
    ASN1_TIME_set_string(X509_getm_notBefore(cert), "20240101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(cert), "20991231235959Z");
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("PLIM Bar"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // With no issuer the certificate names itself as issuer, which makes it self-signed.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    // The issuer may sign certificates; the device certificate is a leaf that may only make
    // digital signatures.
    const char* constraints = issuer ? "critical,CA:FALSE" : "critical,CA:TRUE";
    const char* usage = issuer ? "critical,digitalSignature" : "critical,keyCertSign";
    for (auto [nid, value] :
         {std::pair{NID_basic_constraints, constraints}, std::pair{NID_key_usage, usage}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
}

}  // namespace

struct NwpKeyStore::Keys {
    EVP_PKEY* key[kSlots] = {};
};

NwpKeyStore::NwpKeyStore(NwpModel& model) : model_(model), keys_(new Keys) {
    std::filesystem::path dir = std::filesystem::path(model_.state_dir()) / "keystore";
    std::filesystem::create_directories(dir);
    auto key_path = [&](size_t slot) { return dir / ("slot" + std::to_string(slot) + "_key.pem"); };
    auto cert_path = [&](size_t slot) {
        return dir / ("slot" + std::to_string(slot) + "_cert.der");
    };

    bool loaded = true;
    // The loop stops at the first slot whose files are missing or whose key does not parse.
    for (size_t slot = 0; slot < kSlots && loaded; slot++) {
        std::vector<uint8_t> pem;
        // The key is parsed only when both files were read.
        loaded = nwp_store_read(key_path(slot), pem) &&
                 nwp_store_read(cert_path(slot), certs_[slot]) &&
                 (keys_->key[slot] = key_from_pem(pem)) != nullptr;
    }
    if (loaded) return;

    // First run (or a store that cannot be read): make both slots anew.
    for (EVP_PKEY*& key : keys_->key) {
        EVP_PKEY_free(key);
        key = EVP_EC_gen("P-256");
        if (!key) kernel_fatal("co-processor model: cannot make a key");
    }
    X509* issuer =
        make_cert(keys_->key[0], "PLIM Bar co-processor issuer", 1, nullptr, keys_->key[0]);
    X509* device = make_cert(keys_->key[1], "PLIM Bar device", 2, issuer, keys_->key[0]);
    certs_[0] = cert_der(issuer);
    certs_[1] = cert_der(device);
    X509_free(issuer);
    X509_free(device);
    // Written back so that the next run takes the load path above.
    for (size_t slot = 0; slot < kSlots; slot++) {
        std::vector<uint8_t> pem = key_pem(keys_->key[slot]);
        nwp_store_write(key_path(slot), pem.data(), pem.size());
        nwp_store_write(cert_path(slot), certs_[slot].data(), certs_[slot].size());
    }
}

NwpKeyStore::~NwpKeyStore() {
    for (EVP_PKEY* key : keys_->key) EVP_PKEY_free(key);
    delete keys_;
}

void NwpKeyStore::answer(uint32_t type, uint8_t slot, const std::vector<uint8_t>& data,
                         uint64_t delay_us) {
    // Type at byte 0, size at byte 4, slot at byte 8, bytes 9 to 11 left zero.
    std::vector<uint8_t> message(12, 0);
    nwp_put32(message.data(), type);
    nwp_put32(message.data() + 4, uint32_t(data.size()));
    message[8] = slot;
    message.insert(message.end(), data.begin(), data.end());
    // after_us is guarded, so a reset or resync before the delay ends drops the answer.
    model_.after_us(
        delay_us, [this, message] { model_.send_frame(kChannel, message.data(), message.size()); });
}

void NwpKeyStore::on_frame(const uint8_t* data, size_t size) {
    // With no readable slot or type there is no header to answer, so the frame is dropped
    // silently.
    if (size < kHeaderBytes) return;  // not even a header: nobody to answer
    uint32_t type = nwp_get32(data);
    uint32_t data_size = nwp_get32(data + 4);
    uint8_t slot = data[8];
    // The declared size must equal what follows the header exactly: a 44-byte frame must declare
    // 32.
    if (data_size != size - kHeaderBytes) {
        answer(kError, slot, {}, 0);
        return;
    }
    const uint8_t* payload = data + kHeaderBytes;
    // A certificate request must carry no data and name slot 0 or 1.
    if (type == kCertRequest && slot < kSlots && data_size == 0) {
        answer(kCertResponse, slot, certs_[slot], kCertUs);
        return;
    }
    // Only slot 1 signs, and only a 32-byte digest.
    if (type == kSignRequest && slot == kSigningSlot && data_size == kDigestBytes) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(keys_->key[slot], nullptr);
        std::vector<uint8_t> signature;
        size_t length = 0;
        // The first EVP_PKEY_sign with a null buffer gives the largest length; the vector is
        // trimmed after signing because a DER ECDSA signature can come out shorter.
        bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) > 0 &&
                  EVP_PKEY_sign(ctx, nullptr, &length, payload, data_size) > 0;
        if (ok) {
            signature.resize(length);
            ok = EVP_PKEY_sign(ctx, signature.data(), &length, payload, data_size) > 0;
            signature.resize(length);
        }
        EVP_PKEY_CTX_free(ctx);
        // Flipping the lowest bit of the last byte changes the value of s but leaves the DER
        // structure intact.
        if (ok && corrupt_signatures_) signature.back() ^= 0x01;  // the last byte of s
        if (ok) {
            answer(kSignResponse, slot, signature, kSignUs);
            return;
        }
    }
    // Every other request, and any signing failure, gets an error reply with no delay.
    answer(kError, slot, {}, 0);
}

}  // namespace sim

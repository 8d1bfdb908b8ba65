// The co-processor's TLS key store (intercom channel 7): two slots, each a P-256 key with its
// certificate, made on the first run and kept in the co-processor's folder ("keystore/"):
// slot 0 a self-signed issuer, slot 1 the device key whose certificate slot 0 signs. Slot 1
// signs SHA-256 digests; either slot gives its certificate. Private keys never leave the folder.
//
// Messages both ways: a 12-byte header (type, data size as 32-bit little-endian words, the key
// slot, three filler bytes) and the data. Requests: sign (data: the digest) and certificate (no
// data). Answers: the signature as a DER ECDSA-Sig-Value, the certificate in DER, or an error
// (type 0xFFFFFFFF, no data) for anything the key store cannot do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nwp_model.h"

namespace sim {

class NwpKeyStore : public NwpModel::Channel {
   public:
    static constexpr uint8_t kChannel = 7;
    static constexpr size_t kSlots = 2;

    // Loads the key store from the model's folder, making it on the first run.
    explicit NwpKeyStore(NwpModel& model);
    ~NwpKeyStore() override;

    void on_frame(const uint8_t* data, size_t size) override;

    // The certificate of a slot, DER (for tests that check what the firmware got).
    const std::vector<uint8_t>& certificate(uint8_t slot) const { return certs_[slot]; }
    // Fault switch: signatures come back with a bit of their value flipped (still well-formed
    // DER), as from a key store gone wrong.
    void set_corrupt_signatures(bool on) { corrupt_signatures_ = on; }

   private:
    struct Keys;
    void answer(uint32_t type, uint8_t slot, const std::vector<uint8_t>& data, uint64_t delay_us);

    NwpModel& model_;
    Keys* keys_;
    std::vector<uint8_t> certs_[kSlots];
    bool corrupt_signatures_ = false;
};

}  // namespace sim

// The intercom frame codec: the CRC's check values, what the check covers, and which received
// frames are valid.

#include <gtest/gtest.h>
#include <intercom/intercom_frame.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

uint16_t crc_of(const std::string& text) {
    return intercom_crc16(0, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The same CRC worked bit by bit, as a long division by 0x1_0007.
uint16_t crc_bitwise(const std::vector<uint8_t>& bytes) {
    uint16_t crc = 0;
    for (uint8_t b : bytes) {
        // The byte goes into the high half so that the top bit leaves first; each of the eight
        // shifts that drops a set bit 15 folds 0x0007 back in.
        crc ^= uint16_t(b << 8);
        for (int i = 0; i < 8; i++) crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x0007 : crc << 1);
    }
    return crc;
}

IntercomFrame frame_with(uint8_t channel, const std::string& payload) {
    IntercomFrame f;
    // Bytes that intercom_frame_fill leaves untouched keep 0xEE instead of zero, so the raw-byte
    // and filler checks below cannot pass on zeros by chance.
    std::memset(&f, 0xEE, sizeof f);
    intercom_frame_fill(&f, channel, reinterpret_cast<const uint8_t*>(payload.data()),
                        payload.size());
    return f;
}

}  // namespace

TEST(IntercomFrame, CheckValues) {
    EXPECT_EQ(crc_of("123456789"), 0xEF6F);
    EXPECT_EQ(crc_of("abc"), 0x28DB);
    EXPECT_EQ(crc_of(""), 0x0000);
    // Running value: the CRC of a text in two pieces is the CRC of the whole.
    EXPECT_EQ(intercom_crc16(crc_of("1234"), reinterpret_cast<const uint8_t*>("56789"), 5), 0xEF6F);

    IntercomFrame f = frame_with(1, "abc");
    EXPECT_EQ(f.check, 0x4366);
    // The wire layout is 1024 bytes: the channel at 0, a little-endian size at 1–2, the payload
    // from 3 and the little-endian check at 1022–1023.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&f);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[1], 3);  // little-endian size
    EXPECT_EQ(raw[2], 0);
    EXPECT_EQ(std::memcmp(raw + 3, "abc", 3), 0);
    EXPECT_EQ(raw[1022], 0x66);  // little-endian check
    EXPECT_EQ(raw[1023], 0x43);
}

TEST(IntercomFrame, AgreesWithBitwiseDivisionOnRandomData) {
    // A fixed seed gives the same data on every run, so a failing length can be reproduced.
    std::mt19937 rng(7);
    for (size_t len : {1u, 2u, 31u, 1022u}) {
        std::vector<uint8_t> bytes(len);
        for (uint8_t& b : bytes) b = uint8_t(rng());
        EXPECT_EQ(intercom_crc16(0, bytes.data(), bytes.size()), crc_bitwise(bytes)) << len;
    }
}

TEST(IntercomFrame, CheckCoversChannelSizeAndPayloadButNotFiller) {
    IntercomFrame base = frame_with(5, "payload");
    ASSERT_EQ(intercom_frame_check(&base), IntercomFrameStatusValid);
    struct Case {
        const char* what;
        size_t offset;
        bool covered;
    } cases[] = {
        {"channel", 0, true},
        {"size low byte", 1, true},
        {"size high byte", 2, true},
        {"first payload byte", 3, true},
        {"last payload byte", 3 + 6, true},
        {"first filler byte", 3 + 7, false},
        {"last filler byte", 1021, false},
        {"check", 1022, true},
    };
    for (const Case& c : cases) {
        IntercomFrame f = base;
        // The payload "payload" is 7 bytes, so it ends at offset 9, and offsets 10 to 1021 are
        // filler that the check must ignore.
        reinterpret_cast<uint8_t*>(&f)[c.offset] ^= 0x01;
        bool valid = intercom_frame_check(&f) == IntercomFrameStatusValid;
        EXPECT_EQ(valid, !c.covered) << c.what;
    }
}

TEST(IntercomFrame, SizeLimits) {
    std::string full(INTERCOM_FRAME_DATA_SIZE, 'x');
    IntercomFrame f = frame_with(2, full);
    EXPECT_EQ(intercom_frame_check(&f), IntercomFrameStatusValid);
    IntercomFrame empty = frame_with(2, "");
    EXPECT_EQ(intercom_frame_check(&empty), IntercomFrameStatusValid);

    // 1020 or more is refused whatever the check holds.
    for (uint16_t size : {uint16_t(1020), uint16_t(1021), uint16_t(0xFFFF)}) {
        IntercomFrame bad = f;
        bad.data_size = size;
        // The check is a CRC over all 1022 bytes ahead of it, so any refusal has to come from the
        // size field, not from a check mismatch.
        bad.check = intercom_crc16(0, reinterpret_cast<const uint8_t*>(&bad), 1022);
        EXPECT_EQ(intercom_frame_check(&bad), IntercomFrameStatusBadSize) << size;
    }
}

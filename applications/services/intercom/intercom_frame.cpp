#include "intercom_frame.h"

#include <string.h>
#include <vemi/core/check.h>

static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE, "the frame is 1024 bytes on the wire");
static_assert(offsetof(IntercomFrame, data) == 3, "payload at offset 3");
static_assert(offsetof(IntercomFrame, check) == 1022, "check at offset 1022");

namespace {

// The check covers the channel, both size bytes and the meaningful payload.
uint16_t frame_crc(const IntercomFrame* frame, size_t data_size) {
    return intercom_crc16(0, reinterpret_cast<const uint8_t*>(frame), 3 + data_size);
}

}  // namespace

extern "C" {

uint16_t intercom_crc16(uint16_t crc, const uint8_t* data, size_t size) {
    // x^16 = x^2 + x + 1 modulo the polynomial, so the byte leaving the top folds back in as
    // three shifted copies: no table needed.
    for (size_t i = 0; i < size; i++) {
        uint16_t t = uint16_t(data[i] ^ (crc >> 8));
        crc = uint16_t((crc << 8) ^ t ^ (t << 1) ^ (t << 2));
    }
    return crc;
}

void intercom_frame_fill(IntercomFrame* frame, uint8_t channel, const uint8_t* data, size_t size) {
    vemi_check(size <= INTERCOM_FRAME_DATA_SIZE);
    frame->channel = channel;
    frame->data_size = uint16_t(size);
    memcpy(frame->data, data, size);
    frame->check = frame_crc(frame, size);
}

IntercomFrameStatus intercom_frame_check(const IntercomFrame* frame) {
    size_t data_size = frame->data_size;
    if (data_size > INTERCOM_FRAME_DATA_SIZE) return IntercomFrameStatusBadSize;
    if (frame_crc(frame, data_size) != frame->check) return IntercomFrameStatusBadCheck;
    return IntercomFrameStatusValid;
}

}  // extern "C"

/*
 * The intercom frame: what travels on the serial line to the network co-processor. Every frame
 * is 1024 bytes (so both directions run as single DMA transfers): a channel byte, the count of
 * meaningful payload bytes, the payload area and a CRC-16 over the meaningful bytes only. The
 * payload area after `data_size` is filler of no defined content.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INTERCOM_FRAME_SIZE 1024u
#define INTERCOM_FRAME_DATA_SIZE 1019u
/* Logical channels on the link; a channel byte of this or more has no slot. */
#define INTERCOM_CHANNEL_COUNT 16u

/* Wire layout, little-endian, no padding. */
typedef struct __attribute__((packed)) {
    uint8_t channel;
    uint16_t data_size;
    uint8_t data[INTERCOM_FRAME_DATA_SIZE];
    uint16_t check;
} IntercomFrame;

typedef enum {
    IntercomFrameStatusValid = 0,
    IntercomFrameStatusBadSize = 1,  /* data_size of 1020 or more */
    IntercomFrameStatusBadCheck = 2, /* the CRC does not match */
} IntercomFrameStatus;

/* CRC-16, polynomial x^16 + x^2 + x + 1, most significant bit first, no reflection, no final
 * XOR; `crc` is the running value (0 to start). */
uint16_t intercom_crc16(uint16_t crc, const uint8_t* data, size_t size);

/* Fills a frame for sending: channel, size, payload (size at most INTERCOM_FRAME_DATA_SIZE)
 * and check. The filler after the payload is left as it was. */
void intercom_frame_fill(IntercomFrame* frame, uint8_t channel, const uint8_t* data, size_t size);

/* Checks a received frame: a size that fits the payload area and a matching CRC. The channel
 * byte is not judged here. */
IntercomFrameStatus intercom_frame_check(const IntercomFrame* frame);

#ifdef __cplusplus
}
#endif

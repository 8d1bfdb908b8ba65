/* Base64 (the standard alphabet, with '=' padding): screen pictures, WebSocket accept keys. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room that encoding len bytes needs, with the NUL. */
#define NET_BASE64_ENCODED_SIZE(len) ((((len) + 2) / 3) * 4 + 1)

/* Encodes into dst with a NUL; returns the text length, or 0 (dst emptied when it has room)
 * when dst is smaller than NET_BASE64_ENCODED_SIZE(len). */
size_t net_base64_encode(const void* src, size_t len, char* dst, size_t dst_size);

/* Decodes text (whose length must be a multiple of 4, padding included); returns the byte
 * count, or -1 for a character outside the alphabet, misplaced padding or a short dst. */
int net_base64_decode(const char* text, size_t len, uint8_t* dst, size_t dst_size);

#ifdef __cplusplus
}
#endif

/*
 * A stream over bytes in memory, growing as it is written: for texts built or parsed in pieces
 * (request bodies, settings) and wherever a stream is wanted without the card.
 */
#pragma once

#include "stream.h"

#ifdef __cplusplus
extern "C" {
#endif

Stream* string_stream_alloc(void);
/* The bytes (stream_size of them), followed by a NUL; valid until the stream changes. */
const char* string_stream_get_cstr(Stream* stream);

#ifdef __cplusplus
}
#endif

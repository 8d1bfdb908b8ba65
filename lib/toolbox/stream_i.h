// What the stream implementations share.
#pragma once

#include "stream.h"

// Where a seek lands. A target before the start (or an unknown kind of offset) lands at the
// start, one past the end at the end; both give false.
bool stream_seek_target(size_t current, size_t size, int32_t offset, StreamOffset offset_type,
                        size_t* target);

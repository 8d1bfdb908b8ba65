/*
 * A stream over one file on the card: the stream owns a storage handle, which it closes when
 * freed. Failures show as short counts and false results; file_stream_get_error tells why.
 */
#pragma once

#include <storage/storage.h>
#include <toolbox/stream.h>

#ifdef __cplusplus
extern "C" {
#endif

Stream* file_stream_alloc(Storage* storage);
bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode,
                      FS_OpenMode open_mode);
bool file_stream_close(Stream* stream);
FS_Error file_stream_get_error(Stream* stream);

#ifdef __cplusplus
}
#endif

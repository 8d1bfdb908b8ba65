// Files of the device-data folder written whole. The new content goes to a temporary file in
// the same folder, which is flushed to the disk and renamed over the old file, and then the
// folder itself is flushed: a reset or a power loss at any point leaves the old file or the
// new one, never a torn one. A failed write or rename removes the temporary file and leaves
// the old file as it was.
#pragma once

#include <cstddef>
#include <string>

// True when path holds exactly the size bytes of data. permissions are those of a new file
// (the process's umask applies), e.g. 0600 for secrets.
bool board_file_write_whole(const std::string& path, const void* data, size_t size,
                            unsigned permissions = 0666);

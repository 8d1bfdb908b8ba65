// Small conveniences on the file API: removals and directories that may already be in the
// wanted state, and finding a free file name. They run in the caller's thread.

#include <vemi/core/check.h>

#include "storage.h"

extern "C" {

bool storage_simply_remove(Storage* storage, const char* path) {
    FS_Error error = storage_common_remove(storage, path);
    return error == FSE_OK || error == FSE_NOT_EXIST;
}

bool storage_simply_mkdir(Storage* storage, const char* path) {
    FS_Error error = storage_common_mkdir(storage, path);
    return error == FSE_OK || error == FSE_EXIST;
}

void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
                               const char* fileextension, VemiString* nextfilename,
                               uint8_t max_len) {
    vemi_check(dirname && filename && fileextension && nextfilename);
    VemiString* candidate = vemi_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint32_t number = 0;
    // Anything but "it exists" ends the search: a volume that is not ready must not loop.
    while (storage_common_stat(storage, vemi_string_get_cstr(candidate), nullptr) == FSE_OK) {
        number++;
        vemi_string_printf(candidate, "%s/%s%lu%s", dirname, filename, (unsigned long)number,
                           fileextension);
    }
    vemi_string_printf(nextfilename, "%s%lu", filename, (unsigned long)number);
    if (number == 0 || vemi_string_size(nextfilename) >= max_len) {
        vemi_string_set_str(nextfilename, filename);
    }
    vemi_string_free(candidate);
}

}  // extern "C"

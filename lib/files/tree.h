/*
 * Whole trees on the card, built on the file API in the caller's thread: copying and moving a
 * file or directory, removing a directory with everything in it, and making a directory with
 * its missing parents.
 */
#pragma once

#include <storage/storage.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies a file or a whole directory to a new name (an existing target is refused). Onto
 * itself: FSE_EXIST; a directory into its own tree: FSE_INVALID_NAME. A copy that does not
 * complete leaves no partial target behind. */
FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path);
/* Moves a file or directory (by copying, then removing the original once the copy is whole).
 * An existing target file is replaced. */
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path);
/* Removes a directory and everything in it (or a single file). */
bool storage_simply_remove_recursive(Storage* storage, const char* path);
/* Makes the directory and any missing parent; FSE_OK if it is there already. */
FS_Error path_recursive_create_dir(Storage* storage, const char* path);

#ifdef __cplusplus
}
#endif

// The FAT driver table: the volumes' file and directory operations on the board's file system.

#include <vemi/core/log.h>
#include <vemi_hal/vemi_hal_fs.h>
#include <vemi_hal/vemi_hal_sdmmc.h>

#include "storage_i.h"

// Tag that prefixes this file's log lines.
#define TAG "StorageExt"

namespace {

// Volume label that storage_format writes after making a filesystem.
constexpr const char* kLabel = "Korvane SD";
// The backup partition of this device's layout: 256 MiB.
constexpr uint32_t kBackupSectors = 0x80000;

// Several HAL results collapse into one FS_Error; for example, a missing filesystem reads as
// FSE_NOT_EXIST. VemiHalFsDiskError, and any value not listed, becomes FSE_INTERNAL.
FS_Error map_error(VemiHalFsResult r) {
    switch (r) {
        case VemiHalFsOk:
            return FSE_OK;
        case VemiHalFsNotReady:
            return FSE_NOT_READY;
        case VemiHalFsNoFile:
        case VemiHalFsNoPath:
        case VemiHalFsNoFilesystem:
            return FSE_NOT_EXIST;
        case VemiHalFsInvalidName:
            return FSE_INVALID_NAME;
        case VemiHalFsDenied:
            return FSE_DENIED;
        case VemiHalFsExist:
            return FSE_EXIST;
        case VemiHalFsInvalidObject:
        case VemiHalFsInvalidParameter:
            return FSE_INVALID_PARAMETER;
        case VemiHalFsDiskError:
            break;
    }
    return FSE_INTERNAL;
}

// Stores both the mapped error and the raw HAL code in the client's File, so every file or
// directory call leaves its outcome in the handle. The return is true only for VemiHalFsOk.
bool report(StorageFile* entry, VemiHalFsResult r) {
    entry->file->error_id = map_error(r);
    entry->file->internal_error_id = int32_t(r);
    return r == VemiHalFsOk;
}

// file_data holds a HAL file for file entries and a HAL directory for directory entries; the
// entry's is_dir decides which cast is meant.
VemiHalFsFile* file_of(StorageFile* entry) {
    return static_cast<VemiHalFsFile*>(entry->file_data);
}
VemiHalFsDir* dir_of(StorageFile* entry) {
    return static_cast<VemiHalFsDir*>(entry->file_data);
}

// ---- Files ----

bool file_open(StorageData*, StorageFile* entry, const char* path, FS_AccessMode access_mode,
               FS_OpenMode open_mode) {
    // Append takes precedence over open-always; create-new and create-always are added
    // independently. Example: read and write access with FSOM_OPEN_APPEND gives Read|Write|Append.
    // Mode bits not tested here add nothing.
    uint32_t flags = 0;
    if (access_mode & FSAM_READ) flags |= VemiHalFsOpenRead;
    if (access_mode & FSAM_WRITE) flags |= VemiHalFsOpenWrite;
    if (open_mode & FSOM_OPEN_APPEND)
        flags |= VemiHalFsOpenAppend;
    else if (open_mode & FSOM_OPEN_ALWAYS)
        flags |= VemiHalFsOpenAlways;
    if (open_mode & FSOM_CREATE_NEW) flags |= VemiHalFsOpenCreateNew;
    if (open_mode & FSOM_CREATE_ALWAYS) flags |= VemiHalFsOpenCreateAlways;
    VemiHalFsFile* file = nullptr;
    bool ok = report(entry, vemi_hal_fs_file_open(&file, path, flags));
    // Stored even on failure; the caller then erases the entry.
    entry->file_data = file;
    return ok;
}

bool file_close(StorageData*, StorageFile* entry) {
    bool ok = report(entry, vemi_hal_fs_file_close(file_of(entry)));
    // Cleared so the entry holds no pointer to a closed object; the caller erases the entry next.
    entry->file_data = nullptr;
    return ok;
}

uint32_t file_read(StorageData*, StorageFile* entry, void* buffer, uint32_t size) {
    // The count the HAL reports is returned even when the call fails, so a short read gives its
    // byte count with the error in the handle.
    size_t done = 0;
    report(entry, vemi_hal_fs_file_read(file_of(entry), buffer, size, &done));
    return uint32_t(done);
}

uint32_t file_write(StorageData*, StorageFile* entry, const void* buffer, uint32_t size) {
    size_t done = 0;
    report(entry, vemi_hal_fs_file_write(file_of(entry), buffer, size, &done));
    return uint32_t(done);
}

bool file_seek(StorageData*, StorageFile* entry, uint32_t offset, bool from_start) {
    // A relative seek adds the unsigned offset to the current position, so it can only move
    // forward. At position 100, offset 20 reaches 120; from the start it reaches 20.
    uint64_t position = offset;
    if (!from_start) position += vemi_hal_fs_file_tell(file_of(entry));
    return report(entry, vemi_hal_fs_file_seek(file_of(entry), position));
}

uint64_t file_tell(StorageData*, StorageFile* entry) {
    // These calls have no HAL result, so Ok is reported to clear the handle's previous error.
    report(entry, VemiHalFsOk);
    return vemi_hal_fs_file_tell(file_of(entry));
}

bool file_truncate(StorageData*, StorageFile* entry) {
    return report(entry, vemi_hal_fs_file_truncate(file_of(entry)));
}

uint64_t file_size(StorageData*, StorageFile* entry) {
    report(entry, VemiHalFsOk);
    return vemi_hal_fs_file_size(file_of(entry));
}

bool file_sync(StorageData*, StorageFile* entry) {
    return report(entry, vemi_hal_fs_file_sync(file_of(entry)));
}

bool file_eof(StorageData*, StorageFile* entry) {
    report(entry, VemiHalFsOk);
    // True at or past the end: with size 10, position 10 or 12 both count as end of file.
    return vemi_hal_fs_file_tell(file_of(entry)) >= vemi_hal_fs_file_size(file_of(entry));
}

// ---- Directories ----

bool dir_open(StorageData*, StorageFile* entry, const char* path) {
    VemiHalFsDir* dir = nullptr;
    // Stored even on failure, as in file_open; the caller erases the entry.
    bool ok = report(entry, vemi_hal_fs_dir_open(&dir, path));
    entry->file_data = dir;
    return ok;
}

bool dir_close(StorageData*, StorageFile* entry) {
    bool ok = report(entry, vemi_hal_fs_dir_close(dir_of(entry)));
    entry->file_data = nullptr;
    return ok;
}

// A null fileinfo is allowed. Only flags and size are written; other fields keep what the caller
// had.
void fill_info(FileInfo* fileinfo, const VemiHalFsEntry& e) {
    if (!fileinfo) return;
    fileinfo->flags = e.is_dir ? FileInfoFlagDirectory : 0;
    fileinfo->size = e.size;
}

bool dir_read(StorageData*, StorageFile* entry, FileInfo* fileinfo, char* name,
              uint16_t name_length) {
    VemiHalFsEntry e;
    // A HAL failure keeps the error set by report. An entry with an empty name marks the end of
    // the directory and is reported as FSE_NOT_EXIST, while internal_error_id keeps the Ok code.
    if (!report(entry, vemi_hal_fs_dir_read(dir_of(entry), &e))) return false;
    if (e.name[0] == '\0') {
        entry->file->error_id = FSE_NOT_EXIST;
        return false;
    }
    fill_info(fileinfo, e);
    // The name is cut to fit the buffer with its terminator: with name_length 5, "readme.txt"
    // becomes "read". A null name or zero length skips the copy.
    if (name && name_length > 0) {
        size_t n = strnlen(e.name, size_t(name_length) - 1);
        memcpy(name, e.name, n);
        name[n] = '\0';
    }
    return true;
}

bool dir_rewind(StorageData*, StorageFile* entry) {
    return report(entry, vemi_hal_fs_dir_rewind(dir_of(entry)));
}

// ---- Common ----

FS_Error common_stat(StorageData*, const char* path, FileInfo* fileinfo) {
    VemiHalFsEntry e;
    // fileinfo is filled only on success.
    VemiHalFsResult r = vemi_hal_fs_stat(path, &e);
    if (r == VemiHalFsOk) fill_info(fileinfo, e);
    return map_error(r);
}

FS_Error common_remove(StorageData*, const char* path) {
    return map_error(vemi_hal_fs_unlink(path));
}

FS_Error common_mkdir(StorageData*, const char* path) {
    return map_error(vemi_hal_fs_mkdir(path));
}

FS_Error common_fs_info(StorageData* storage, uint64_t* total_space, uint64_t* free_space) {
    VemiHalFsSpace space;
    VemiHalFsResult r = vemi_hal_fs_get_space(storage->data.unit, &space);
    if (r != VemiHalFsOk) return map_error(r);
    // Sectors are taken as 512 bytes. With 64 sectors per cluster a cluster is 32768 bytes, so
    // 1000 clusters give 32768000 bytes.
    uint64_t cluster_bytes = uint64_t(space.sectors_per_cluster) * 512;
    if (total_space) *total_space = space.clusters * cluster_bytes;
    if (free_space) *free_space = space.free_clusters * cluster_bytes;
    return FSE_OK;
}

// The next "/"-separated name from *p (repeated "/" are one separator); false at the end.
bool next_name(const char** p, const char** name, size_t* length) {
    while (**p == '/') (*p)++;
    // Leading, doubled and trailing "/" are skipped, so "a/" ends like "a".
    if (!**p) return false;
    *name = *p;
    while (**p && **p != '/') (*p)++;
    *length = size_t(*p - *name);
    return true;
}

// Name by name, as the card compares names (letter case ignored).
bool common_equivalent_path(const char* path1, const char* path2, bool check_subdir) {
    // Paths are walked one name at a time, so "/a//b/" and "/a/b" compare equal.
    // vemi_hal_fs_name_equal decides letter case.
    const char *a = path1, *b = path2;
    for (;;) {
        const char *na, *nb;
        size_t la, lb;
        bool more_a = next_name(&a, &na, &la);
        bool more_b = next_name(&b, &nb, &lb);
        // path1 has run out. The paths match if path2 has too; with check_subdir, "/a" also
        // matches "/a/b", and equal paths match as well.
        if (!more_a) return !more_b || check_subdir;
        // path2 is shorter than path1, so it can be neither equal nor inside it.
        if (!more_b) return false;
        if (!vemi_hal_fs_name_equal(na, la, nb, lb)) return false;
    }
}

// ---- Volumes ----

FS_Error storage_mount(StorageData* storage) {
    // Status follows the mount result; any failure not listed leaves NotMounted.
    VemiHalFsResult r = vemi_hal_fs_mount(storage->data.unit);
    switch (r) {
        case VemiHalFsOk:
            storage->status = StorageStatusOk;
            break;
        case VemiHalFsNotReady:
            storage->status = StorageStatusNotReady;
            break;
        case VemiHalFsNoFilesystem:
            storage->status = StorageStatusNoFS;
            break;
        default:
            storage->status = StorageStatusNotMounted;
            break;
    }
    return map_error(r);
}

FS_Error storage_unmount(StorageData* storage) {
    // Status is set before the HAL call, so even a failing unmount leaves the volume NotReady.
    storage->status = StorageStatusNotReady;
    return map_error(vemi_hal_fs_unmount(storage->data.unit));
}

FS_Error storage_format(StorageData* storage) {
    // Status moves one stage per step and stays at the stage reached on failure: NotAccessible if
    // making the filesystem fails, NoFS if labelling fails, NotMounted if mounting fails, Ok on
    // success.
    storage->status = StorageStatusNotAccessible;
    VemiHalFsResult r = vemi_hal_fs_make_filesystem(storage->data.unit, VemiHalFsFormatAny);
    if (r != VemiHalFsOk) return map_error(r);
    storage->status = StorageStatusNoFS;
    r = vemi_hal_fs_set_label(storage->data.unit, kLabel);
    if (r != VemiHalFsOk) return map_error(r);
    storage->status = StorageStatusNotMounted;
    r = vemi_hal_fs_mount(storage->data.unit);
    if (r != VemiHalFsOk) return map_error(r);
    storage->status = StorageStatusOk;
    return FSE_OK;
}

FS_Error storage_info(StorageData* storage, StorageSdInfo* info) {
    uint8_t unit = storage->data.unit;
    VemiHalFsSpace space;
    VemiHalFsResult r = vemi_hal_fs_get_space(unit, &space);
    // The label is read only if the space query succeeded; either failure returns before any field
    // is filled.
    if (r == VemiHalFsOk) r = vemi_hal_fs_get_label(unit, info->label);
    if (r != VemiHalFsOk) return map_error(r);
    info->fs_type = StorageFsType(vemi_hal_fs_get_type(unit));
    // Halving the sector count gives KiB for 512-byte sectors: 1000 clusters of 64 sectors give
    // 32000 KiB. The result is cut to 32 bits.
    info->kb_total = uint32_t(space.clusters * space.sectors_per_cluster / 2);
    info->kb_free = uint32_t(space.free_clusters * space.sectors_per_cluster / 2);
    info->cluster_size = uint16_t(space.sectors_per_cluster);
    info->sector_size = 512;
    VemiHalSdmmcCardInfo card;
    // Card identification is copied only when the HAL has it; otherwise those fields keep what the
    // caller set, and sd_info zeroes them first.
    if (vemi_hal_sdmmc_get_card_info(&card)) {
        info->manufacturer_id = card.manufacturer_id;
        memcpy(info->oem_id, card.oem_id, sizeof info->oem_id);
        memcpy(info->product_name, card.product_name, sizeof info->product_name);
        info->product_revision_major = card.product_revision_major;
        info->product_revision_minor = card.product_revision_minor;
        info->product_serial_number = card.product_serial_number;
        info->manufacturing_month = card.manufacturing_month;
        info->manufacturing_year = card.manufacturing_year;
    }
    return FSE_OK;
}

const char* storage_prefix(StorageData* storage) {
    return storage->data.prefix;
}

// One table serves both volumes. The file, directory and common path operations ignore their
// volume argument and reach the unit through the "0:/" or "1:/" prefix of the driver path.
const StorageDriver fat_api = {
    .file = {file_open, file_close, file_read, file_write, file_seek, file_tell, file_truncate,
             file_size, file_sync, file_eof},
    .dir = {dir_open, dir_close, dir_read, dir_rewind},
    .common = {common_stat, common_remove, common_mkdir, common_fs_info, common_equivalent_path},
    .storage = {storage_mount, storage_unmount, storage_format, storage_info, storage_prefix},
};

}  // namespace

// Unit 0 gets "0:/"; every other unit gets "1:/".
void storage_fat_init(StorageData* storage, uint8_t unit) {
    storage->driver = &fat_api;
    storage->data.unit = unit;
    storage->data.prefix = unit == 0 ? "0:/" : "1:/";
}

// Returns FSE_INTERNAL when the block count is 0. Both volumes are marked NotMounted before
// anything changes, and nothing is mounted again here, even on success.
FS_Error storage_fat_make_partitions(StorageService* storage) {
    uint32_t sectors = vemi_hal_sdmmc_get_block_count();
    if (sectors == 0) {
        VEMI_LOG_E(TAG, "disk_ioctl failed: %d", int(VemiHalFsNotReady));
        return FSE_INTERNAL;
    }
    for (StorageData& volume : storage->storage) volume.status = StorageStatusNotMounted;
    // The second partition takes what remains after the first; a card no larger than
    // kBackupSectors gives 0. Example: kBackupSectors + 1000 sectors leaves 1000.
    uint32_t second = sectors > kBackupSectors ? sectors - kBackupSectors : 0;
    VemiHalFsResult r = vemi_hal_fs_make_partitions(kBackupSectors, second);
    if (r != VemiHalFsOk) {
        VEMI_LOG_E(TAG, "f_fdisk failed: %d", int(r));
        return map_error(r);
    }
    // Units are formatted in order as exFAT; a failure on unit 0 leaves unit 1 unformatted.
    r = vemi_hal_fs_make_filesystem(0, VemiHalFsFormatExFat);
    if (r != VemiHalFsOk) {
        VEMI_LOG_E(TAG, "f_mkfs \"0:/\" failed: %d", int(r));
        return map_error(r);
    }
    r = vemi_hal_fs_make_filesystem(1, VemiHalFsFormatExFat);
    if (r != VemiHalFsOk) {
        VEMI_LOG_E(TAG, "f_mkfs \"1:/\" failed: %d", int(r));
        return map_error(r);
    }
    return FSE_OK;
}

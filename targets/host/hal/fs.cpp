// The card's file system on the host board: each volume is a folder of the card model, and every
// path is looked up name by name from that folder's root with handles that never follow links,
// so nothing a caller passes can reach outside it. Names are matched without regard to letter
// case, as the card does. Entries the card could not hold (links, devices, names it refuses) are
// left out of listings and cannot be opened. Space is counted in clusters, as on the card: a
// file takes its size rounded up to whole clusters, a directory one cluster.

#include <dirent.h>
#include <fcntl.h>
#include <kernel/kernel.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vemi_hal/vemi_hal_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "sim/sd_card.h"

// The firmware's open file. fd is the host file, or -1 once its volume is unmounted or remounted.
// mount_id ties the handle to the mount it was opened under, so a later mount makes it stale. size
// is kept here and changed by write, seek and truncate rather than read back from the host file.
struct VemiHalFsFile {
    int fd;
    uint8_t unit;
    uint64_t mount_id;
    uint64_t position;
    uint64_t size;
    bool can_write;
};

// A listing of names taken when the directory is opened or rewound. next indexes the name dir_read
// looks at next.
struct VemiHalFsDir {
    int fd;
    uint8_t unit;
    uint64_t mount_id;
    std::vector<std::string> names;
    size_t next;
};

namespace {

// State of one unit, 0 or 1. card_generation is the card model's generation at mount, so a removed
// or replaced card makes the volume unusable until it is mounted again. used is a running count of
// clusters taken: it is counted from the folder at mount, then adjusted by each change made
// through this file, and changes made to the folder from outside are not seen.
struct Volume {
    bool mounted = false;
    uint64_t mount_id = 0;
    uint64_t card_generation = 0;
    VemiHalFsType type = VemiHalFsTypeNone;
    uint32_t cluster_bytes = 512;
    uint64_t clusters = 0;
    uint64_t used = 0;
    std::string root;
};

Volume volumes[2];
// Grows with every mount of either unit, so no two mounts share an id and handles from an earlier
// mount fail live().
uint64_t last_mount_id = 0;
// Objects the firmware holds; unmounting closes their host files but the objects live until
// the firmware closes them.
std::set<VemiHalFsFile*> open_files;
std::set<VemiHalFsDir*> open_dirs;

// ---- Names ----

// Decodes one UTF-8 sequence at s[i]; false for malformed text.
bool next_code_point(const char* s, size_t length, size_t* i, uint32_t* cp) {
    auto c = uint8_t(s[*i]);
    // The lead byte gives the count of continuation bytes, e.g. 0xC3 gives 1 and 0xE2 gives 2. A
    // stray continuation byte (10xxxxxx), or 0xF8 and above, gives -1.
    int extra = c < 0x80             ? 0
                : (c & 0xE0) == 0xC0 ? 1
                : (c & 0xF0) == 0xE0 ? 2
                : (c & 0xF8) == 0xF0 ? 3
                                     : -1;
    // The >= refuses a sequence that would run past length: with length 2 and *i at 0, a
    // three-byte lead needs bytes at 1 and 2.
    if (extra < 0 || *i + size_t(extra) >= length) return false;
    // 0x3F >> extra keeps the payload bits of the lead: 5 for a two-byte lead, 4 for three bytes,
    // 3 for four.
    uint32_t v = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; k++) {
        auto b = uint8_t(s[*i + size_t(k)]);
        if ((b & 0xC0) != 0x80) return false;
        v = (v << 6) | (b & 0x3F);
    }
    static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (0xC0 0x80 decodes to 0, below 0x80), values past the Unicode range,
    // and UTF-16 surrogate halves.
    if (v < kMin[extra] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    *i += size_t(extra) + 1;
    *cp = v;
    return true;
}

// The card's up-case table for the scripts the device writes: Latin, Greek and Cyrillic.
uint32_t upper(uint32_t c) {
    if (c >= 'a' && c <= 'z') return c - 32;
    if (c < 0x80) return c;
    // Latin-1 à to þ map 32 down. 0xF7 is the division sign and has no case.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // In 0x100–0x137 and 0x14A–0x177 the capital is even and the small letter odd, e.g. 0x101
        // gives 0x100. In 0x139–0x148 and 0x179–0x17E the capital is odd, e.g. 0x13A gives 0x139.
        // Other code points in the block are returned as they are.
        bool odd_lower = (c <= 0x137) || (c >= 0x14A && c <= 0x177);
        if (odd_lower) return (c & 1) ? c - 1 : c;
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
        return c;
    }
    // Greek α to ω map 32 down. Final sigma 0x3C2 would land on the unassigned 0x3A2, so it goes
    // to Σ instead.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x430 && c <= 0x44F) return c - 32;
    // Cyrillic ѐ to џ sit 80 above Ѐ to Џ, while а to я sit 32 above А to Я.
    if (c >= 0x450 && c <= 0x45F) return c - 80;
    return c;
}

bool names_equal(const char* a, size_t al, const char* b, size_t bl) {
    size_t i = 0, j = 0;
    while (i < al && j < bl) {
        uint32_t ca, cb;
        size_t i0 = i, j0 = j;
        // Each side is decoded on its own. When either side is not valid UTF-8 at this point, one
        // raw byte from each is compared and both cursors advance by one, so malformed names still
        // compare byte for byte.
        bool ok_a = next_code_point(a, al, &i, &ca), ok_b = next_code_point(b, bl, &j, &cb);
        if (!ok_a || !ok_b) {  // not text: bytes must match
            if (a[i0] != b[j0]) return false;
            i = i0 + 1;
            j = j0 + 1;
            continue;
        }
        if (upper(ca) != upper(cb)) return false;
    }
    // Both names must be used up: a name that is a prefix of the other does not match.
    return i == al && j == bl;
}

bool valid_name(const char* name, size_t length) {
    // The limit counts bytes, not characters.
    if (length == 0 || length > VEMI_HAL_FS_NAME_MAX) return false;
    // Refusing "." and ".." keeps a path from staying in place or stepping up to the parent
    // folder.
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.'))
        return false;
    if (name[length - 1] == '.' || name[length - 1] == ' ') return false;
    for (size_t i = 0; i < length;) {
        auto c = uint8_t(name[i]);
        // c is tested against 0x20 first, so a zero byte is refused here before strchr could match
        // it against its own terminator.
        if (c < 0x20 || std::strchr("\"*/:<>?\\|", c) != nullptr) return false;
        uint32_t cp;
        // Advances i by one whole sequence; malformed UTF-8 makes the name invalid.
        if (!next_code_point(name, length, &i, &cp)) return false;
    }
    return true;
}

// ---- Paths ----

struct Path {
    uint8_t unit;
    std::vector<std::string> names;
};

VemiHalFsResult parse(const char* text, Path* path) {
    if (!text) return VemiHalFsInvalidParameter;
    // Paths start with a unit digit and a colon, e.g. "1:/logs/a.txt". text[1] is not read when
    // text[0] is the terminator.
    if ((text[0] != '0' && text[0] != '1') || text[1] != ':') return VemiHalFsInvalidName;
    path->unit = uint8_t(text[0] - '0');
    path->names.clear();
    const char* p = text + 2;
    while (*p) {
        if (*p == '/') {
            p++;
            continue;
        }
        const char* end = std::strchr(p, '/');
        size_t length = end ? size_t(end - p) : std::strlen(p);
        if (!valid_name(p, length)) return VemiHalFsInvalidName;
        path->names.emplace_back(p, length);
        p += length;
    }
    return VemiHalFsOk;
}

// Also fails when the card was taken out and put back, because the generation then differs from
// the one seen at mount.
bool usable(const Volume& v) {
    return v.mounted && sd_card_model_present() && sd_card_model_generation() == v.card_generation;
}

uint64_t clusters_for(const Volume& v, uint64_t bytes) {
    // Rounds up: with 512-byte clusters, 1 byte takes 1 cluster, 513 bytes take 2, and 0 bytes
    // take none.
    return (bytes + v.cluster_bytes - 1) / v.cluster_bytes;
}

uint64_t free_clusters(const Volume& v) {
    // Clamped because used can be above clusters when the folder already held more than the
    // partition's size at mount.
    return v.used >= v.clusters ? 0 : v.clusters - v.used;
}

uint64_t max_file_size(const Volume& v) {
    // exFAT files may reach 1 TiB here, while FAT16 and FAT32 files stop one byte short of 4 GiB.
    return v.type == VemiHalFsTypeExFat ? (uint64_t(1) << 40) : 0xFFFFFFFFull;
}

VemiHalFsResult from_errno(int e) {
    // Host errors that block the change itself (a link, a non-empty directory, a taken name)
    // become Denied, and errors not listed become DiskError.
    switch (e) {
        case EACCES:
        case EPERM:
        case EROFS:
        case ENOTEMPTY:
        case EEXIST:
        case ELOOP:
        case EISDIR:
            return VemiHalFsDenied;
        case ENOENT:
            return VemiHalFsNoFile;
        case ENOTDIR:
            return VemiHalFsNoPath;
        default:
            return VemiHalFsDiskError;
    }
}

// Finds `name` in the directory, ignoring letter case: the exact name first, else the first
// entry the card could hold that matches.
bool find(int dir_fd, const std::string& name, std::string* actual, struct stat* st) {
    // The exact spelling is tried first. It also succeeds for a link or a device, which callers
    // then see through st.
    if (fstatat(dir_fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) {
        *actual = name;
        return true;
    }
    // A readable descriptor is opened because resolve hands out O_PATH handles, which cannot be
    // listed, and fdopendir takes over the descriptor it is given.
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    bool found = false;
    while (dirent* e = readdir(d)) {
        size_t length = std::strlen(e->d_name);
        // Names the card refuses are skipped, so they never match.
        if (!valid_name(e->d_name, length)) continue;
        if (!names_equal(e->d_name, length, name.data(), name.size())) continue;
        // An entry that vanished between readdir and fstatat is skipped.
        if (fstatat(dir_fd, e->d_name, st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        *actual = e->d_name;
        found = true;
        break;
    }
    closedir(d);
    return found;
}

// Where a path leads: the open directory that holds its last name (or the root itself), the
// name as stored on the card, and what is there.
struct Target {
    int dir_fd = -1;
    bool is_root = false;
    bool exists = false;
    std::string name;
    struct stat st {};

    // Target owns dir_fd, so every early return in resolve leaves its closing to this destructor.
    ~Target() {
        if (dir_fd >= 0) close(dir_fd);
    }
    bool is_dir() const { return is_root || (exists && S_ISDIR(st.st_mode)); }
    bool is_file() const { return exists && S_ISREG(st.st_mode); }
    // Links, devices...: nothing the card could hold.
    bool is_foreign() const {
        return !is_root && exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    }
};

VemiHalFsResult resolve(const char* text, Path* path, Target* t) {
    VemiHalFsResult r = parse(text, path);
    if (r != VemiHalFsOk) return r;
    Volume& v = volumes[path->unit];
    if (!usable(v)) return VemiHalFsNotReady;
    // O_NOFOLLOW refuses a root folder that is itself a link. O_PATH gives only a handle for the
    // *at calls that follow.
    t->dir_fd = open(v.root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (t->dir_fd < 0) return VemiHalFsDiskError;
    if (path->names.empty()) {
        t->is_root = t->exists = true;
        return VemiHalFsOk;
    }
    // Walks every name but the last, swapping dir_fd for the child's handle each time, so each
    // lookup is made inside the folder just opened.
    for (size_t i = 0; i + 1 < path->names.size(); i++) {
        std::string actual;
        struct stat st {};
        if (!find(t->dir_fd, path->names[i], &actual, &st)) return VemiHalFsNoPath;
        // A link in the middle of the path gives Denied rather than NoPath.
        if (S_ISLNK(st.st_mode)) return VemiHalFsDenied;
        if (!S_ISDIR(st.st_mode)) return VemiHalFsNoPath;
        // O_NOFOLLOW and O_DIRECTORY make this open fail if the name was replaced by a link or a
        // file after find looked at it.
        int fd = openat(t->dir_fd, actual.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOTDIR || errno == ELOOP ? VemiHalFsDenied : VemiHalFsDiskError;
        close(t->dir_fd);
        t->dir_fd = fd;
    }
    // The last name need not exist. With no match it keeps the caller's spelling, which file_open
    // and mkdir then create.
    t->name = path->names.back();
    std::string actual;
    if (find(t->dir_fd, t->name, &actual, &t->st)) {
        t->exists = true;
        t->name = actual;
    }
    return VemiHalFsOk;
}

// Only host descriptors are closed: the objects stay in open_files and open_dirs, and fd = -1
// makes live() fail and makes close skip the host close.
void release_host_files(uint8_t unit) {
    for (VemiHalFsFile* f : open_files) {
        if (f->unit == unit && f->fd >= 0) {
            close(f->fd);
            f->fd = -1;
        }
    }
    for (VemiHalFsDir* d : open_dirs) {
        if (d->unit == unit && d->fd >= 0) {
            close(d->fd);
            d->fd = -1;
        }
    }
}

// A handle works only while its host file is open, its volume has not been mounted again since,
// and the volume is usable.
bool live(uint8_t unit, uint64_t mount_id, int fd) {
    const Volume& v = volumes[unit];
    return fd >= 0 && v.mount_id == mount_id && usable(v);
}

// Counts the tree under dir_fd: each regular file takes its size in clusters, and each
// subdirectory takes one cluster plus its contents. Links and other entries count nothing, and a
// folder that cannot be opened counts 0. Unlike list, names the card refuses are still counted.
uint64_t used_clusters(const Volume& v, int dir_fd) {
    uint64_t used = 0;
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return 0;
    }
    while (dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        struct stat st {};
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            used += clusters_for(v, uint64_t(st.st_size));
        } else if (S_ISDIR(st.st_mode)) {
            // The child is opened with O_PATH, which is enough because the recursive call reopens
            // it through ".".
            int sub = openat(fd, e->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                used += 1 + used_clusters(v, sub);
                close(sub);
            }
        }
    }
    closedir(d);
    return used;
}

// The entries the card can show, sorted by name.
std::vector<std::string> list(int fd) {
    std::vector<std::string> names;
    int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return names;
    DIR* d = fdopendir(own);
    if (!d) {
        close(own);
        return names;
    }
    while (dirent* e = readdir(d)) {
        size_t length = std::strlen(e->d_name);
        if (!valid_name(e->d_name, length)) continue;
        struct stat st {};
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Only names the card accepts, and only files and directories, are listed.
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) names.emplace_back(e->d_name, length);
    }
    closedir(d);
    // The host's readdir order is replaced by byte order of the names.
    std::sort(names.begin(), names.end());
    return names;
}

void fill_entry(VemiHalFsEntry* entry, const std::string& name, const struct stat& st) {
    if (!entry) return;
    // snprintf cuts a name that does not fit entry->name and ends it with a terminator.
    std::snprintf(entry->name, sizeof entry->name, "%s", name.c_str());
    entry->is_dir = S_ISDIR(st.st_mode);
    // Directories report size 0.
    entry->size = entry->is_dir ? 0 : uint64_t(st.st_size);
}

VemiHalFsResult check_volume_unit(uint8_t unit) {
    // Checks only the unit and whether the card is present, not the mount, because its callers
    // read or change partition data rather than files.
    if (unit > 1) return VemiHalFsInvalidParameter;
    if (!sd_card_model_present()) return VemiHalFsNotReady;
    return VemiHalFsOk;
}

// Zero until the first vemi_hal_fs_get_time call sets it.
time_t time_base = 0;

}  // namespace

extern "C" {

// ---- Volumes ----

VemiHalFsResult vemi_hal_fs_mount(uint8_t unit) {
    VemiHalFsResult r = check_volume_unit(unit);
    if (r != VemiHalFsOk) return r;
    SdCardPartition part;
    // A partition must carry a file system before it can be mounted.
    if (!sd_card_model_partition(unit, &part) || part.fs == VemiHalFsTypeNone) {
        return VemiHalFsNoFilesystem;
    }
    Volume& v = volumes[unit];
    // Handles from an earlier mount lose their host files here, and the new mount_id given below
    // keeps them stale.
    release_host_files(unit);
    v = Volume{};
    v.root = sd_card_model_folder(unit);
    int fd = open(v.root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return VemiHalFsDiskError;
    v.type = part.fs;
    v.cluster_bytes = part.cluster_bytes;
    // Partition size in clusters, e.g. 1,048,576 sectors of 512 bytes with 32 KiB clusters gives
    // 16,384 clusters.
    v.clusters = uint64_t(part.sectors) * 512 / part.cluster_bytes;
    // used is counted from the folder only here; later calls adjust it.
    v.used = used_clusters(v, fd);
    close(fd);
    v.card_generation = sd_card_model_generation();
    v.mount_id = ++last_mount_id;
    // Volume{} above cleared mounted, so a failed open of the root leaves the volume unmounted.
    v.mounted = true;
    return VemiHalFsOk;
}

VemiHalFsResult vemi_hal_fs_unmount(uint8_t unit) {
    if (unit > 1) return VemiHalFsInvalidParameter;
    release_host_files(unit);
    // Only the flag changes; usable() checks it first, so the rest of Volume no longer matters.
    volumes[unit].mounted = false;
    return VemiHalFsOk;
}

VemiHalFsResult vemi_hal_fs_get_space(uint8_t unit, VemiHalFsSpace* space) {
    if (unit > 1 || !space) return VemiHalFsInvalidParameter;
    const Volume& v = volumes[unit];
    if (!usable(v)) return VemiHalFsNotReady;
    space->clusters = v.clusters;
    space->free_clusters = free_clusters(v);
    // Sectors are 512 bytes, e.g. 4096-byte clusters give 8.
    space->sectors_per_cluster = v.cluster_bytes / 512;
    return VemiHalFsOk;
}

VemiHalFsType vemi_hal_fs_get_type(uint8_t unit) {
    SdCardPartition part;
    if (check_volume_unit(unit) != VemiHalFsOk || !sd_card_model_partition(unit, &part)) {
        return VemiHalFsTypeNone;
    }
    return part.fs;
}

VemiHalFsResult vemi_hal_fs_get_label(uint8_t unit, char* label) {
    VemiHalFsResult r = check_volume_unit(unit);
    if (r != VemiHalFsOk) return r;
    SdCardPartition part;
    if (!sd_card_model_partition(unit, &part) || part.fs == VemiHalFsTypeNone) {
        return VemiHalFsNoFilesystem;
    }
    // Writes at most 33 characters and a terminator, so label needs room for 34 bytes.
    std::snprintf(label, 34, "%s", part.label.c_str());
    return VemiHalFsOk;
}

VemiHalFsResult vemi_hal_fs_set_label(uint8_t unit, const char* label) {
    VemiHalFsResult r = check_volume_unit(unit);
    if (r != VemiHalFsOk) return r;
    if (!label) return VemiHalFsInvalidParameter;
    size_t length = std::strlen(label);
    // An empty label skips the name check. Others must be valid names of at most 33 bytes.
    if (length > 33 || (length > 0 && !valid_name(label, length))) return VemiHalFsInvalidName;
    SdCardPartition part;
    if (!sd_card_model_partition(unit, &part) || part.fs == VemiHalFsTypeNone) {
        return VemiHalFsNoFilesystem;
    }
    sd_card_model_set_label(unit, label);
    return VemiHalFsOk;
}

VemiHalFsResult vemi_hal_fs_make_filesystem(uint8_t unit, VemiHalFsFormat format) {
    VemiHalFsResult r = check_volume_unit(unit);
    if (r != VemiHalFsOk) return r;
    SdCardPartition part;
    if (!sd_card_model_partition(unit, &part) || part.sectors == 0)
        return VemiHalFsInvalidParameter;
    uint64_t bytes = uint64_t(part.sectors) * 512;
    VemiHalFsType type = VemiHalFsTypeExFat;
    // With FormatAny the type follows the size: up to 64 MiB gives FAT16, up to 32 GiB gives
    // FAT32, and anything larger gives exFAT, so 8 GiB gives FAT32. Every other format value gives
    // exFAT.
    if (format == VemiHalFsFormatAny) {
        type = bytes <= (uint64_t(64) << 20)   ? VemiHalFsTypeFat16
               : bytes <= (uint64_t(32) << 30) ? VemiHalFsTypeFat32
                                               : VemiHalFsTypeExFat;
    }
    // Unmounting first makes open handles stale before the card model changes; the caller must
    // mount again afterwards.
    vemi_hal_fs_unmount(unit);
    sd_card_model_set_filesystem(unit, type, 0);
    return VemiHalFsOk;
}

VemiHalFsResult vemi_hal_fs_make_partitions(uint32_t first_sectors, uint32_t second_sectors) {
    if (!sd_card_model_present()) return VemiHalFsNotReady;
    // The sum is taken in 64 bits so two large counts cannot wrap below the card's size.
    if (first_sectors == 0 || second_sectors == 0 ||
        uint64_t(first_sectors) + second_sectors > sd_card_model_sectors()) {
        return VemiHalFsInvalidParameter;
    }
    vemi_hal_fs_unmount(0);
    vemi_hal_fs_unmount(1);
    sd_card_model_set_partitions(first_sectors, second_sectors);
    return VemiHalFsOk;
}

// ---- Power ----

// A change that is not a byte count (emptying, removing or making something) needs the power
// for one more step.
static bool powered_change() {
    return sd_card_model_power_for(1) == 1;
}

// ---- Files ----

VemiHalFsResult vemi_hal_fs_file_open(VemiHalFsFile** file, const char* path_text, uint32_t flags) {
    if (!file) return VemiHalFsInvalidParameter;
    Path path;
    Target t;
    VemiHalFsResult r = resolve(path_text, &path, &t);
    if (r != VemiHalFsOk) return r;
    Volume& v = volumes[path.unit];
    const uint32_t creating = VemiHalFsOpenCreateNew | VemiHalFsOpenCreateAlways |
                              VemiHalFsOpenAlways | VemiHalFsOpenAppend;
    bool write = flags & VemiHalFsOpenWrite;
    int fd = -1;
    // A directory, link or device cannot be opened as a file, whatever the flags.
    if (t.is_dir() || t.is_foreign()) return VemiHalFsDenied;
    if (t.exists) {
        if (flags & VemiHalFsOpenCreateNew) return VemiHalFsExist;
        bool truncate = flags & VemiHalFsOpenCreateAlways;
        // The host file is opened read-write if Write is set or if CreateAlways has to truncate
        // it. can_write still follows Write alone.
        fd = openat(t.dir_fd, t.name.c_str(),
                    (write || truncate ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return from_errno(errno);
        // Truncating an empty file needs no power step and changes no count.
        if (truncate && t.st.st_size > 0) {
            if (!powered_change() || ftruncate(fd, 0) != 0) {
                close(fd);
                return VemiHalFsDiskError;
            }
            // used drops by the clusters the old size held, clamped so the running count cannot
            // wrap below zero.
            v.used -= std::min(v.used, clusters_for(v, uint64_t(t.st.st_size)));
            t.st.st_size = 0;
        }
    } else {
        // Without one of the creating flags, a missing file gives NoFile.
        if (!(flags & creating)) return VemiHalFsNoFile;
        if (!powered_change()) return VemiHalFsDiskError;
        // O_EXCL makes the open fail rather than take a file someone else just created. The new
        // file takes no cluster until it is written.
        fd = openat(t.dir_fd, t.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644);
        if (fd < 0) return from_errno(errno);
    }
    // For a new file t.st is still zero-filled, so size starts at 0. position starts at 0 unless
    // Append is set.
    auto* f = new VemiHalFsFile{fd, path.unit, v.mount_id, 0, uint64_t(t.st.st_size), write};
    if (flags & VemiHalFsOpenAppend) f->position = f->size;
    open_files.insert(f);
    *file = f;
    return VemiHalFsOk;
}

VemiHalFsResult vemi_hal_fs_file_close(VemiHalFsFile* file) {
    // The erase is the validity check: a pointer not in open_files, including one already closed,
    // gives InvalidObject.
    if (!file || !open_files.erase(file)) return VemiHalFsInvalidObject;
    // The object is freed even when its volume has gone; the result only reports that.
    bool ok = live(file->unit, file->mount_id, file->fd);
    if (file->fd >= 0) close(file->fd);
    delete file;
    return ok ? VemiHalFsOk : VemiHalFsNotReady;
}

VemiHalFsResult vemi_hal_fs_file_read(VemiHalFsFile* file, void* buffer, size_t size,
                                      size_t* read) {
    *read = 0;
    if (!live(file->unit, file->mount_id, file->fd)) return VemiHalFsNotReady;
    auto* out = static_cast<uint8_t*>(buffer);
    while (*read < size) {
        // Reads at the tracked position, so the host file's own offset is never used. It loops
        // until size bytes or end of file, and a short count at end of file is still Ok.
        ssize_t n = pread(file->fd, out + *read, size - *read, off_t(file->position));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return VemiHalFsDiskError;
        if (n == 0) break;
        *read += size_t(n);
        file->position += uint64_t(n);
    }
    return VemiHalFsOk;
}

VemiHalFsResult vemi_hal_fs_file_write(VemiHalFsFile* file, const void* buffer, size_t size,
                                       size_t* written) {
    *written = 0;
    if (!live(file->unit, file->mount_id, file->fd)) return VemiHalFsNotReady;
    if (!file->can_write) return VemiHalFsDenied;
    Volume& v = volumes[file->unit];
    // What fits: the rest of the clusters the file has, then the free ones, up to the file
    // system's largest file.
    uint64_t held = clusters_for(v, file->size);
    // E.g. with 4096-byte clusters, a 5000-byte file holds 2 clusters; with 3 free clusters room
    // is 20480 bytes, so writing 30000 bytes at position 0 writes 20480 and returns Denied.
    uint64_t room = std::min((held + free_clusters(v)) * v.cluster_bytes, max_file_size(v));
    uint64_t end = std::min(file->position + size, room);
    size_t allowed = end > file->position ? size_t(end - file->position) : 0;
    auto* in = static_cast<const uint8_t*>(buffer);
    VemiHalFsResult result = allowed < size ? VemiHalFsDenied : VemiHalFsOk;
    // The card model may grant fewer bytes than asked. Only that many are written, and the result
    // becomes DiskError.
    size_t powered = size_t(sd_card_model_power_for(allowed));
    if (powered < allowed) {
        allowed = powered;  // the power went during this write
        result = VemiHalFsDiskError;
    }
    while (*written < allowed) {
        ssize_t n = pwrite(file->fd, in + *written, allowed - *written, off_t(file->position));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = VemiHalFsDiskError;
            break;
        }
        *written += size_t(n);
        file->position += uint64_t(n);
    }
    if (file->position > file->size) {
        // used grows by the clusters the new end adds to what the file held: from 5000 to 9000
        // bytes with 4096-byte clusters it adds 1.
        v.used += clusters_for(v, file->position) - held;
        file->size = file->position;
    }
    return result;
}

VemiHalFsResult vemi_hal_fs_file_seek(VemiHalFsFile* file, uint64_t position) {
    if (!live(file->unit, file->mount_id, file->fd)) return VemiHalFsNotReady;
    // Inside the file the position just moves. Past the end, a read-only handle stops at the end
    // with Ok, and a writable one extends the file with zeros up to the room left.
    if (position <= file->size) {
        file->position = position;
        return VemiHalFsOk;
    }
    if (!file->can_write) {
        file->position = file->size;
        return VemiHalFsOk;
    }
    Volume& v = volumes[file->unit];
    uint64_t held = clusters_for(v, file->size);
    uint64_t room = std::min((held + free_clusters(v)) * v.cluster_bytes, max_file_size(v));
    uint64_t target = std::min(position, room);
    if (ftruncate(file->fd, off_t(target)) != 0) return VemiHalFsDiskError;
    v.used += clusters_for(v, target) - held;
    file->size = file->position = target;
    // Denied when the room ran out before position; the file is then extended as far as it could
    // go.
    return target == position ? VemiHalFsOk : VemiHalFsDenied;
}

uint64_t vemi_hal_fs_file_tell(VemiHalFsFile* file) {
    // No liveness check: the tracked values stay readable after the volume has gone.
    return file->position;
}

uint64_t vemi_hal_fs_file_size(VemiHalFsFile* file) {
    return file->size;
}

VemiHalFsResult vemi_hal_fs_file_truncate(VemiHalFsFile* file) {
    if (!live(file->unit, file->mount_id, file->fd)) return VemiHalFsNotReady;
    if (!file->can_write) return VemiHalFsDenied;
    // At or past the end there is nothing to cut.
    if (file->position >= file->size) return VemiHalFsOk;
    if (!powered_change() || ftruncate(file->fd, off_t(file->position)) != 0)
        return VemiHalFsDiskError;
    Volume& v = volumes[file->unit];
    // Frees the clusters between the new end and the old one: with 4096-byte clusters, cutting
    // 9000 bytes to 100 frees 3 - 1 = 2.
    v.used -= std::min(v.used, clusters_for(v, file->size) - clusters_for(v, file->position));
    file->size = file->position;
    return VemiHalFsOk;
}

VemiHalFsResult vemi_hal_fs_file_sync(VemiHalFsFile* file) {
    if (!live(file->unit, file->mount_id, file->fd)) return VemiHalFsNotReady;
    // fdatasync flushes the data and the size, not other metadata such as times.
    return fdatasync(file->fd) == 0 ? VemiHalFsOk : VemiHalFsDiskError;
}

// ---- Directories ----

VemiHalFsResult vemi_hal_fs_dir_open(VemiHalFsDir** dir, const char* path_text) {
    if (!dir) return VemiHalFsInvalidParameter;
    Path path;
    Target t;
    VemiHalFsResult r = resolve(path_text, &path, &t);
    if (r != VemiHalFsOk) return r;
    if (t.is_foreign()) return VemiHalFsDenied;
    if (!t.is_dir()) return VemiHalFsNoPath;
    // The root is reopened through "." because it has no name in a parent. Both opens are
    // readable, unlike the O_PATH handle in t.
    int fd = t.is_root ? openat(t.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                       : openat(t.dir_fd, t.name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return from_errno(errno);
    // The listing is taken once here, and dir_read walks it.
    auto* d = new VemiHalFsDir{fd, path.unit, volumes[path.unit].mount_id, list(fd), 0};
    open_dirs.insert(d);
    *dir = d;
    return VemiHalFsOk;
}

VemiHalFsResult vemi_hal_fs_dir_close(VemiHalFsDir* dir) {
    if (!dir || !open_dirs.erase(dir)) return VemiHalFsInvalidObject;
    bool ok = live(dir->unit, dir->mount_id, dir->fd);
    if (dir->fd >= 0) close(dir->fd);
    delete dir;
    return ok ? VemiHalFsOk : VemiHalFsNotReady;
}

VemiHalFsResult vemi_hal_fs_dir_read(VemiHalFsDir* dir, VemiHalFsEntry* entry) {
    if (!live(dir->unit, dir->mount_id, dir->fd)) return VemiHalFsNotReady;
    while (dir->next < dir->names.size()) {
        const std::string& name = dir->names[dir->next++];
        struct stat st {};
        // Names listed earlier that were since removed, or replaced by something other than a file
        // or directory, are skipped.
        if (fstatat(dir->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        fill_entry(entry, name, st);
        return VemiHalFsOk;
    }
    // An empty name marks the end. entry is written directly here, so it must not be null,
    // although fill_entry accepts a null one.
    entry->name[0] = '\0';
    return VemiHalFsOk;
}

VemiHalFsResult vemi_hal_fs_dir_rewind(VemiHalFsDir* dir) {
    if (!live(dir->unit, dir->mount_id, dir->fd)) return VemiHalFsNotReady;
    // Lists again, so entries added since the open now appear.
    dir->names = list(dir->fd);
    dir->next = 0;
    return VemiHalFsOk;
}

// ---- Names ----

VemiHalFsResult vemi_hal_fs_stat(const char* path_text, VemiHalFsEntry* entry) {
    Path path;
    Target t;
    VemiHalFsResult r = resolve(path_text, &path, &t);
    if (r != VemiHalFsOk) return r;
    if (t.is_root) {
        // The root reports an empty name, a directory and size 0.
        if (entry) *entry = VemiHalFsEntry{"", true, 0};
        return VemiHalFsOk;
    }
    if (!t.exists) return VemiHalFsNoFile;
    if (t.is_foreign()) return VemiHalFsDenied;
    fill_entry(entry, t.name, t.st);
    return VemiHalFsOk;
}

VemiHalFsResult vemi_hal_fs_unlink(const char* path_text) {
    Path path;
    Target t;
    VemiHalFsResult r = resolve(path_text, &path, &t);
    if (r != VemiHalFsOk) return r;
    if (t.is_root || t.is_foreign()) return VemiHalFsDenied;
    if (!t.exists) return VemiHalFsNoFile;
    Volume& v = volumes[path.unit];
    bool dir = S_ISDIR(t.st.st_mode);
    // Power is checked before the host change, so a failed power step leaves the entry in place.
    if (!powered_change()) return VemiHalFsDiskError;
    // A non-empty directory fails with ENOTEMPTY, which maps to Denied.
    if (unlinkat(t.dir_fd, t.name.c_str(), dir ? AT_REMOVEDIR : 0) != 0) return from_errno(errno);
    // A removed directory frees its one cluster; it had to be empty for the removal to succeed.
    uint64_t freed = dir ? 1 : clusters_for(v, uint64_t(t.st.st_size));
    v.used -= std::min(v.used, freed);
    return VemiHalFsOk;
}

VemiHalFsResult vemi_hal_fs_mkdir(const char* path_text) {
    Path path;
    Target t;
    VemiHalFsResult r = resolve(path_text, &path, &t);
    if (r != VemiHalFsOk) return r;
    if (t.exists) return VemiHalFsExist;
    Volume& v = volumes[path.unit];
    // A directory takes one cluster, so a full volume refuses it.
    if (free_clusters(v) == 0) return VemiHalFsDenied;
    if (!powered_change()) return VemiHalFsDiskError;
    if (mkdirat(t.dir_fd, t.name.c_str(), 0755) != 0) return from_errno(errno);
    v.used++;
    return VemiHalFsOk;
}

bool vemi_hal_fs_name_equal(const char* a, size_t a_length, const char* b, size_t b_length) {
    return names_equal(a, a_length, b, b_length);
}

uint32_t vemi_hal_fs_get_time(void) {
    // The host's calendar time when the board clock started, moved on by the board clock.
    uint32_t seconds = kernel_tick() / 1000;
    // The base is set on the first call from the host clock minus the seconds already counted by
    // kernel_tick (read as milliseconds), e.g. host time 1000000 at tick 5000 gives 999995. Later
    // calls add ticks/1000 to it.
    if (time_base == 0) time_base = std::time(nullptr) - time_t(seconds);
    return uint32_t(time_base + time_t(seconds));
}

}  // extern "C"

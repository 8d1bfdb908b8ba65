// The device-name service: one mutex around the name file and the change channel.

#include "device_name.h"

#include <storage/storage.h>
#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/mutex.h>
#include <vemi/core/record.h>

namespace {

constexpr const char* kTag = "DeviceName";
constexpr const char* kFolder = "/ext/apps_data/settings";
constexpr const char* kAllowedPunctuation = " !()-_=+;:,.?'|";

// Scoped lock: acquire is checked, and release runs on every return path, including the early
// refusals in device_name_set.
struct Lock {
    explicit Lock(VemiMutex* m) : mutex(m) {
        vemi_check(vemi_mutex_acquire(mutex, VemiWaitForever) == VemiStatusOk);
    }
    ~Lock() { vemi_mutex_release(mutex); }
    VemiMutex* mutex;
};

bool allowed(char c) {
    // Called only for characters before the terminator, since strchr also matches '\0' against the
    // string's own end.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr(kAllowedPunctuation, c) != nullptr;
}

// error is optional; returning false lets callers write return refuse(...).
bool refuse(VemiString* error, const char* text) {
    if (error) vemi_string_set_str(error, text);
    return false;
}

// Up to the name's length plus one byte, so that an overlong name in the file is seen as such.
bool read_file(Storage* storage, VemiString* out) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, DEVICE_NAME_PATH, FSAM_READ, FSOM_OPEN_EXISTING);
    if (ok) {
        char buffer[DEVICE_NAME_MAX_LENGTH + 1];
        // Reading one byte past the limit makes a 25-character file yield 21 bytes, which
        // validation rejects as too long; the buffer is not NUL-terminated, so the length n is
        // passed on.
        size_t n = storage_file_read(file, buffer, sizeof buffer);
        // An empty file reads 0 bytes with ok true; get_locked treats that as missing.
        ok = storage_file_get_error(file) == FSE_OK;
        vemi_string_set_strn(out, buffer, n);
    }
    storage_file_free(file);
    return ok;
}

bool write_file(Storage* storage, const char* name) {
    // Both levels are created, parent first, on every write; the name is written without a
    // terminator or newline.
    storage_simply_mkdir(storage, "/ext/apps_data");
    storage_simply_mkdir(storage, kFolder);
    File* file = storage_file_alloc(storage);
    size_t length = strlen(name);
    bool ok = storage_file_open(file, DEVICE_NAME_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
              storage_file_write(file, name, length) == length;
    // Close is called first so it runs even after a failed open or write.
    ok = storage_file_close(file) && ok;
    storage_file_free(file);
    if (!ok) VEMI_LOG_E(kTag, "Failed to save name");
    return ok;
}

}  // namespace

struct DeviceName {
    // Serialises file reads, writes and announcements.
    VemiMutex* mutex;
    VemiPubSub* pubsub;
};

namespace {

// The caller holds the mutex. A missing, unreadable, empty or invalid file yields the default,
// which is also written back.
void get_locked(VemiString* name) {
    vemi::RecordGuard<Storage> storage{RECORD_STORAGE};
    bool read = read_file(storage, name);
    if (read && !vemi_string_empty(name) &&
        device_name_validate(vemi_string_get_cstr(name), nullptr))
        return;
    // Only a file with content warns; a missing or empty one is routine.
    if (read && !vemi_string_empty(name)) VEMI_LOG_W(kTag, "Disallowed device name in storage");
    VEMI_LOG_I(kTag, "Default name used");
    vemi_string_set_str(name, DEVICE_NAME_DEFAULT);
    write_file(storage, DEVICE_NAME_DEFAULT);
}

}  // namespace

extern "C" {

bool device_name_validate(const char* name, VemiString* error) {
    vemi_check(name);
    size_t length = strlen(name);
    if (length == 0) return refuse(error, "Name is empty");
    // Length is checked before characters, so a 21-character name reports its length even if it
    // also holds a bad character.
    if (length > DEVICE_NAME_MAX_LENGTH) {
        if (error) vemi_string_printf(error, "Name exceeds %d characters", DEVICE_NAME_MAX_LENGTH);
        return false;
    }
    bool only_spaces = true;
    for (size_t i = 0; i < length; i++) {
        char c = name[i];
        if (!allowed(c)) {
            // Without error, the first bad character ends the check.
            if (!error) return false;
            unsigned char byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte < 0x7F)
                vemi_string_printf(error, "Disallowed character: %c", c);
            else
                vemi_string_printf(error, "Disallowed character: \\x%02X", byte);
            return false;
        }
        if (c != ' ') only_spaces = false;
    }
    if (only_spaces) return refuse(error, "Name can't consist of only spaces");
    return true;
}

void device_name_get(DeviceName* dn, VemiString* name) {
    vemi_check(dn && name);
    Lock lock(dn->mutex);
    get_locked(name);
}

bool device_name_set(DeviceName* dn, const char* name, VemiString* error) {
    vemi_check(dn && name);
    Lock lock(dn->mutex);
    if (!device_name_validate(name, error)) return false;
    {
        // The storage record is released at the end of this block, before logging and announcing.
        vemi::RecordGuard<Storage> storage{RECORD_STORAGE};
        if (!write_file(storage, name)) return refuse(error, "Failed to save name");
    }
    VEMI_LOG_I(kTag, "New name: %s", name);
    // Subscribers get the caller's own string, announced while the mutex is still held, so
    // announcements follow the order of saves.
    vemi_pubsub_publish(dn->pubsub, const_cast<char*>(name));
    return true;
}

VemiPubSub* device_name_get_pubsub(DeviceName* dn) {
    vemi_check(dn);
    return dn->pubsub;
}

void device_name_startup(void) {
    DeviceName* dn = static_cast<DeviceName*>(malloc(sizeof(DeviceName)));
    dn->mutex = vemi_mutex_alloc(VemiMutexTypeNormal);
    dn->pubsub = vemi_pubsub_alloc();
    // The record exists before the first read, so other code can find it while the name is loaded.
    vemi_record_create(RECORD_DEVICE_NAME, dn);
    VemiString* name = vemi_string_alloc();
    device_name_get(dn, name);
    VEMI_LOG_I(kTag, "Device name: %s", vemi_string_get_cstr(name));
    vemi_string_free(name);
}

}  // extern "C"

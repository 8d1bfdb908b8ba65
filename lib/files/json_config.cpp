// JSON settings files.
//
// A save writes "<path>.tmp" in full first, then the settings file, then removes the copy. A
// stop at any point therefore leaves either the old file intact (the copy was not finished) or
// a finished copy; opening reads the copy when the settings file does not parse, and the next
// save repairs the file.

#include "json_config.h"

#include <cjson/cJSON.h>
#include <storage/storage.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/record.h>
#include <vemi/core/vemi_string.h>

#define TAG "JsonConfig"

// The settings document in memory. root belongs to the config and is replaced only by
// json_config_set_document or deleted by json_config_free. write_pending is raised by every
// change, including defaults stored by reads, and makes json_config_free save.
struct JsonConfig {
    // The config's own copy of the path given to json_config_open, made with strdup.
    char* file_path;
    cJSON* root;
    bool write_pending;
    bool no_wait;  // opens (and the save) fail at once on a path another client holds open
};

namespace {

constexpr const char* kCopySuffix = ".tmp";

enum class Load { Ok, Empty, Unreadable, Error };

// storage_file_try_open and storage_file_open are the no-wait and waiting ways to open a path
// another client may hold.
bool open_file(File* file, const char* path, FS_AccessMode access, FS_OpenMode mode, bool no_wait) {
    return no_wait ? storage_file_try_open(file, path, access, mode)
                   : storage_file_open(file, path, access, mode);
}

// Reads and parses one file. Error only when the card failed; a missing, empty, oversized or
// unparsable file is reported as such and leaves *root NULL.
Load load(Storage* storage, const char* path, bool create, bool no_wait, cJSON** root) {
    *root = nullptr;
    File* file = storage_file_alloc(storage);
    Load result;
    // With create, a missing settings file is made, so it reads as Empty. Only the copy, opened
    // without create, can report a missing file, as Unreadable.
    if (!open_file(file, path, FSAM_READ_WRITE, create ? FSOM_OPEN_ALWAYS : FSOM_OPEN_EXISTING,
                   no_wait)) {
        FS_Error error = storage_file_get_error(file);
        // Every other open failure counts as a card failure.
        result = (!create && (error == FSE_NOT_EXIST)) ? Load::Unreadable : Load::Error;
    } else {
        uint64_t size = storage_file_size(file);
        if (size == 0) {
            result = Load::Empty;
        } else if (size > JSON_CONFIG_MAX_FILE_SIZE) {
            result = Load::Unreadable;  // not a settings file we wrote: never read whole
        } else {
            // The buffer holds exactly size bytes with no terminator, hence cJSON_ParseWithLength.
            auto* text = static_cast<char*>(malloc(size_t(size)));
            if (storage_file_read(file, text, size_t(size)) != size) {
                result = Load::Error;
            } else {
                *root = cJSON_ParseWithLength(text, size_t(size));
                // A valid document whose top level is not an object, such as an array or a number,
                // counts as unparsable.
                if (*root && !cJSON_IsObject(*root)) {
                    cJSON_Delete(*root);
                    *root = nullptr;
                }
                result = *root ? Load::Ok : Load::Unreadable;
            }
            free(text);
        }
    }
    // Close and free run on every path, including a failed open.
    storage_file_close(file);
    storage_file_free(file);
    return result;
}

// Replaces a file's contents with text; false unless every byte and the close went through.
bool store(Storage* storage, const char* path, const char* text, size_t size, bool no_wait) {
    File* file = storage_file_alloc(storage);
    // FSOM_CREATE_ALWAYS empties an existing file before the write.
    bool ok = open_file(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS, no_wait) &&
              storage_file_write(file, text, size) == size;
    // Close comes first so it runs even after a failed open or write; a failed close alone also
    // makes the result false.
    ok = storage_file_close(file) && ok;
    storage_file_free(file);
    return ok;
}

VemiString* copy_path(const char* path) {
    VemiString* copy = vemi_string_alloc_set_str(path);
    vemi_string_cat_str(copy, kCopySuffix);
    return copy;
}

JsonConfigStatus save(JsonConfig* config) {
    // Formatted text from cJSON, released with cJSON_free below.
    char* text = cJSON_Print(config->root);
    vemi_check(text, "settings document cannot be printed");
    size_t size = strlen(text);
    // The storage record is held for the whole save.
    vemi::RecordGuard<Storage> storage{RECORD_STORAGE};
    VemiString* copy = copy_path(config->file_path);
    JsonConfigStatus status = JsonConfigStatusError;
    // The copy is written before the settings file; the status becomes Ok only when both stores
    // succeed.
    if (!store(storage, vemi_string_get_cstr(copy), text, size, config->no_wait)) {
        // The settings file is untouched; an unfinished copy is never read in its place.
        storage_simply_remove(storage, vemi_string_get_cstr(copy));
        VEMI_LOG_E(TAG, "Cannot save %s", config->file_path);
    } else if (!store(storage, config->file_path, text, size, config->no_wait)) {
        // The finished copy stands in for the settings file until a save succeeds.
        VEMI_LOG_E(TAG, "Cannot save %s, keeping its copy", config->file_path);
    } else {
        // Removed only once the settings file has been written in full and closed.
        storage_simply_remove(storage, vemi_string_get_cstr(copy));
        status = JsonConfigStatusOk;
    }
    vemi_string_free(copy);
    cJSON_free(text);
    return status;
}

void check_document(const JsonConfig* config, const char* key) {
    vemi_check(config);
    vemi_check(config->root, "settings helper without a document");
    vemi_check(key);
}

// The member of the right type, or NULL.
cJSON* member(JsonConfig* config, const char* key, cJSON_bool (*is_type)(const cJSON*)) {
    cJSON* item = cJSON_GetObjectItem(config->root, key);  // any letter case
    // A member of another type counts as absent, so a read with a default replaces it. A string
    // "5" read as int with default 3 becomes the number 3, and the status is Missing.
    return item && is_type(item) ? item : nullptr;
}

JsonConfigStatus put(JsonConfig* config, const char* key, cJSON* value) {
    vemi_check(value, "settings value cannot be made");
    // The current member is removed first so that the key ends up held once rather than twice.
    cJSON_DeleteItemFromObject(config->root, key);
    cJSON_AddItemToObject(config->root, key, value);
    // Every put counts as a change, even when the value equals the old one.
    config->write_pending = true;
    return JsonConfigStatusOk;
}

}  // namespace

extern "C" {

JsonConfig* json_config_alloc(void) {
    return static_cast<JsonConfig*>(malloc(sizeof(JsonConfig)));
}

JsonConfigStatus json_config_open(JsonConfig* config, const char* path) {
    vemi_check(config);
    vemi_check(path);
    vemi_check(!config->root, "settings helper opened twice");
    free(config->file_path);
    config->file_path = strdup(path);
    vemi::RecordGuard<Storage> storage{RECORD_STORAGE};
    // Error means a card failure and leaves root NULL, so a later json_config_free saves nothing.
    Load main = load(storage, path, true, config->no_wait, &config->root);
    if (main == Load::Error) return JsonConfigStatusError;
    if (main == Load::Ok) return JsonConfigStatusOk;

    // The settings file is empty or torn: a finished copy from an interrupted save wins.
    VemiString* copy = copy_path(path);
    // Loaded without create, so no empty copy is made on the card; a card failure here is handled
    // as if there were no copy.
    Load spare = load(storage, vemi_string_get_cstr(copy), false, config->no_wait, &config->root);
    vemi_string_free(copy);
    config->write_pending = true;  // repaired (or created) on the next save
    if (spare == Load::Ok) {
        VEMI_LOG_W(TAG, "%s was unreadable: using its saved copy", path);
        return JsonConfigStatusOk;
    }
    // Neither file gave an object, so the document starts empty and Missing is returned; the
    // caller's defaults then fill it and the next save writes the file.
    config->root = cJSON_CreateObject();
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_try_open(JsonConfig* config, const char* path) {
    vemi_check(config);
    // no_wait stays set, so the save in json_config_free also gives up at once on a held path.
    config->no_wait = true;
    return json_config_open(config, path);
}

JsonConfigStatus json_config_free(JsonConfig* config) {
    vemi_check(config);
    JsonConfigStatus status = JsonConfigStatusOk;
    // The save's status becomes the result; the document and path are released whether or not it
    // succeeded.
    if (config->root && config->write_pending) status = save(config);
    cJSON_Delete(config->root);
    free(config->file_path);
    free(config);
    return status;
}

JsonConfigStatus json_config_read_int(JsonConfig* config, const char* key, int32_t* out,
                                      const int32_t* def) {
    check_document(config, key);
    vemi_check(out);
    // valueint is cJSON's integer form of the number, so a fraction is lost.
    if (cJSON* item = member(config, key, cJSON_IsNumber)) {
        *out = item->valueint;
        return JsonConfigStatusOk;
    }
    // Without def, out keeps its value. With def, the default is returned and also stored, and
    // Missing still tells the caller the key was not in the file.
    if (def) {
        put(config, key, cJSON_CreateNumber(*def));
        *out = *def;
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_read_number(JsonConfig* config, const char* key, float* out,
                                         const float* def) {
    check_document(config, key);
    vemi_check(out);
    // cJSON keeps a double; precision beyond a float's is dropped here.
    if (cJSON* item = member(config, key, cJSON_IsNumber)) {
        *out = float(item->valuedouble);
        return JsonConfigStatusOk;
    }
    if (def) {
        put(config, key, cJSON_CreateNumber(double(*def)));
        *out = *def;
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_read_bool(JsonConfig* config, const char* key, bool* out,
                                       const bool* def) {
    check_document(config, key);
    vemi_check(out);
    if (cJSON* item = member(config, key, cJSON_IsBool)) {
        *out = cJSON_IsTrue(item);
        return JsonConfigStatusOk;
    }
    if (def) {
        put(config, key, cJSON_CreateBool(*def));
        *out = *def;
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_read_str(JsonConfig* config, const char* key, VemiString* out,
                                      const char* def) {
    check_document(config, key);
    vemi_check(out);
    if (cJSON* item = member(config, key, cJSON_IsString)) {
        vemi_string_set_str(out, item->valuestring);
        return JsonConfigStatusOk;
    }
    // Without def, out keeps its old text.
    if (def) {
        put(config, key, cJSON_CreateString(def));
        vemi_string_set_str(out, def);
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_write_int(JsonConfig* config, const char* key, int32_t value) {
    check_document(config, key);
    return put(config, key, cJSON_CreateNumber(value));
}

JsonConfigStatus json_config_write_number(JsonConfig* config, const char* key, float value) {
    check_document(config, key);
    return put(config, key, cJSON_CreateNumber(double(value)));
}

JsonConfigStatus json_config_write_bool(JsonConfig* config, const char* key, bool value) {
    check_document(config, key);
    return put(config, key, cJSON_CreateBool(value));
}

JsonConfigStatus json_config_write_str(JsonConfig* config, const char* key, const char* value) {
    check_document(config, key);
    vemi_check(value);
    return put(config, key, cJSON_CreateString(value));
}

// The document still belongs to config and is deleted by json_config_set_document or
// json_config_free.
const cJSON* json_config_get_document(JsonConfig* config) {
    vemi_check(config);
    vemi_check(config->root, "settings helper without a document");
    return config->root;
}

// config takes ownership of document and deletes the old root; the new one is saved on free.
void json_config_set_document(JsonConfig* config, cJSON* document) {
    vemi_check(config);
    vemi_check(config->root, "settings helper without a document");
    vemi_check(cJSON_IsObject(document), "settings document is not an object");
    cJSON_Delete(config->root);
    config->root = document;
    config->write_pending = true;
}

JsonConfigStatus json_config_delete(JsonConfig* config, const char* key) {
    check_document(config, key);
    // Counts as a change even when key was absent, so the next free rewrites the file.
    cJSON_DeleteItemFromObject(config->root, key);
    config->write_pending = true;
    return JsonConfigStatusOk;
}

}  // extern "C"

namespace {

// The one-shot forms: open, one read or write, free (which saves), on every path.
template <typename Read, typename Fallback>
JsonConfigStatus read_single(const char* path, Read read, Fallback fallback) {
    JsonConfig* config = json_config_alloc();
    JsonConfigStatus status = json_config_open(config, path);
    // Only a card failure skips the read. Any other status from open is replaced by the read's
    // own, so a missing key reports Missing.
    if (status == JsonConfigStatusError)
        fallback();  // no card: the caller gets its default
    else
        status = read(config);
    // A default stored by the read is saved here, but the save's status is not returned.
    json_config_free(config);
    return status;
}

template <typename Write>
JsonConfigStatus write_single(const char* path, Write write) {
    JsonConfig* config = json_config_alloc();
    // Open failed, so root is NULL and free only releases memory.
    if (json_config_open(config, path) == JsonConfigStatusError) {
        json_config_free(config);
        return JsonConfigStatusError;
    }
    // The write's status is always Ok through put, so the result is the save's from
    // json_config_free.
    write(config);
    return json_config_free(config);
}

}  // namespace

extern "C" {

JsonConfigStatus json_config_read_single_int(const char* path, const char* key, int32_t* out,
                                             const int32_t* def) {
    vemi_check(out);
    return read_single(
        path, [&](JsonConfig* c) { return json_config_read_int(c, key, out, def); },
        [&] {
            // On a card failure out still gets the default, while the status stays Error.
            if (def) *out = *def;
        });
}

JsonConfigStatus json_config_read_single_number(const char* path, const char* key, float* out,
                                                const float* def) {
    vemi_check(out);
    return read_single(
        path, [&](JsonConfig* c) { return json_config_read_number(c, key, out, def); },
        [&] {
            if (def) *out = *def;
        });
}

JsonConfigStatus json_config_read_single_str(const char* path, const char* key, VemiString* out,
                                             const char* def) {
    vemi_check(out);
    return read_single(
        path, [&](JsonConfig* c) { return json_config_read_str(c, key, out, def); },
        [&] {
            if (def) vemi_string_set_str(out, def);
        });
}

JsonConfigStatus json_config_write_single_int(const char* path, const char* key, int32_t value) {
    return write_single(path, [&](JsonConfig* c) { json_config_write_int(c, key, value); });
}

JsonConfigStatus json_config_write_single_number(const char* path, const char* key, float value) {
    return write_single(path, [&](JsonConfig* c) { json_config_write_number(c, key, value); });
}

JsonConfigStatus json_config_write_single_str(const char* path, const char* key,
                                              const char* value) {
    return write_single(path, [&](JsonConfig* c) { json_config_write_str(c, key, value); });
}

}  // extern "C"

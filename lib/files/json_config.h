/*
 * JSON settings files: a service's few persistent settings in a small JSON object file in its
 * data folder, read and written key by key (keys match without regard to case). Changes are
 * written back when the helper is freed, so that a stop in the middle of a save leaves either
 * the old or the new settings on the card, never a torn file.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JsonConfig JsonConfig;
typedef struct VemiString VemiString;

typedef enum {
    JsonConfigStatusOk = 0,
    JsonConfigStatusMissing = 1, /* the key (or the whole file) was not there: a default applies */
    JsonConfigStatusError = 2,   /* the card failed */
} JsonConfigStatus;

/* A settings file larger than this is treated as unreadable (replaced on the next save). */
#define JSON_CONFIG_MAX_FILE_SIZE (64u * 1024u)

JsonConfig* json_config_alloc(void);
JsonConfigStatus json_config_open(JsonConfig* config, const char* path);
/* As json_config_open, but neither this open nor the save when the helper is freed waits for
 * a file another client holds open: they fail at once (JsonConfigStatusError). For server
 * threads, which must never wait on another client. */
JsonConfigStatus json_config_try_open(JsonConfig* config, const char* path);
/* Saves pending changes, then releases the helper (also one whose open failed). */
JsonConfigStatus json_config_free(JsonConfig* config);

/* Reads: Missing when the key is absent or of another type; a given default is then stored
 * under the key and copied out. */
JsonConfigStatus json_config_read_int(JsonConfig* config, const char* key, int32_t* out,
                                      const int32_t* def);
JsonConfigStatus json_config_read_number(JsonConfig* config, const char* key, float* out,
                                         const float* def);
JsonConfigStatus json_config_read_bool(JsonConfig* config, const char* key, bool* out,
                                       const bool* def);
JsonConfigStatus json_config_read_str(JsonConfig* config, const char* key, VemiString* out,
                                      const char* def);

JsonConfigStatus json_config_write_int(JsonConfig* config, const char* key, int32_t value);
JsonConfigStatus json_config_write_number(JsonConfig* config, const char* key, float value);
JsonConfigStatus json_config_write_bool(JsonConfig* config, const char* key, bool value);
JsonConfigStatus json_config_write_str(JsonConfig* config, const char* key, const char* value);
JsonConfigStatus json_config_delete(JsonConfig* config, const char* key);

/* Settings with nested objects: the document itself (a cJSON object owned by the helper), and
 * its replacement by a new one, which the helper takes over and saves when it is freed. */
struct cJSON;
const struct cJSON* json_config_get_document(JsonConfig* config);
void json_config_set_document(JsonConfig* config, struct cJSON* document);

/* One key from or to a file, in one call. */
JsonConfigStatus json_config_read_single_int(const char* path, const char* key, int32_t* out,
                                             const int32_t* def);
JsonConfigStatus json_config_read_single_number(const char* path, const char* key, float* out,
                                                const float* def);
JsonConfigStatus json_config_read_single_str(const char* path, const char* key, VemiString* out,
                                             const char* def);
JsonConfigStatus json_config_write_single_int(const char* path, const char* key, int32_t value);
JsonConfigStatus json_config_write_single_number(const char* path, const char* key, float value);
JsonConfigStatus json_config_write_single_str(const char* path, const char* key, const char* value);

#ifdef __cplusplus
}
#endif

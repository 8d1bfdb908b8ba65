// The SNTP settings file: one JSON object in the service's data folder, read and written key
// by key. Every value has a range; what lies outside it is never used or stored.

#include <files/json_config.h>
#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/vemi_string.h>

#include "sntp_i.h"

namespace {

// One stored integer with its default and its inclusive range. Load and save both check against
// the same range.
struct IntKey {
    const char* key;
    int32_t def, min, max;
};

constexpr IntKey kTimezone = {"timezone", 240, -720, 840};
constexpr IntKey kBackground = {"background_sync_interval", 10800, 7200, 172800};
constexpr IntKey kRetry = {"retry_sync_interval", 600, 300, 3600};
constexpr IntKey kBootDelay = {"boot_delay", 300, 60, 600};
constexpr const char* kServerKey = "server_address";
constexpr const char* kEnabledKey = "is_enabled";

// The value is taken as int64_t so that uint32_t fields are compared without wrapping. A stored
// 4294967295 stays above 172800 instead of turning negative.
bool in_range(const IntKey& k, int64_t value) {
    return value >= k.min && value <= k.max;
}

bool server_in_range(const char* server) {
    // strnlen stops at 64. A result of 64 means there is no terminator inside the buffer, so the
    // address is rejected, as is an empty one.
    size_t length = strnlen(server, SNTP_SERVER_ADDRESS_SIZE);
    return length >= 1 && length < SNTP_SERVER_ADDRESS_SIZE;
}

// A failed read and an out-of-range value both give the default, with a log. The result is
// therefore always within min .. max.
int32_t load_int(JsonConfig* config, const IntKey& k) {
    int32_t value = 0;
    if (json_config_read_int(config, k.key, &value, nullptr) != JsonConfigStatusOk) {
        VEMI_LOG_W(SNTP_SETTINGS_TAG, "Failed to load %s setting, using default", k.key);
        return k.def;
    }
    if (!in_range(k, value)) {
        VEMI_LOG_W(SNTP_SETTINGS_TAG, "Invalid %s setting, loading default", k.key);
        return k.def;
    }
    return value;
}

void save_int(JsonConfig* config, const IntKey& k, int64_t value) {
    // A rejected value is not written, so the key keeps whatever the file already held for it.
    if (!in_range(k, value)) {
        VEMI_LOG_W(SNTP_SETTINGS_TAG, "Invalid %s setting save attempt", k.key);
        return;
    }
    json_config_write_int(config, k.key, int32_t(value));
}

}  // namespace

extern "C" {

void sntp_settings_default(SntpSettings* settings) {
    vemi_check(settings);
    // Zeroing the struct first leaves the server buffer's last byte as a terminator after strncpy
    // copies at most 63 characters.
    memset(settings, 0, sizeof(*settings));
    settings->timezone_offset = kTimezone.def;
    settings->background_sync_interval = uint32_t(kBackground.def);
    settings->retry_sync_interval = uint32_t(kRetry.def);
    settings->boot_delay = uint32_t(kBootDelay.def);
    strncpy(settings->server_address, SNTP_DEFAULT_SERVER, SNTP_SERVER_ADDRESS_SIZE - 1);
    settings->is_enabled = true;
}

bool sntp_settings_load(SntpSettings* settings) {
    vemi_check(settings);
    // Defaults come first so every field is set even when the file cannot be read. Any open status
    // other than JsonConfigStatusError reads on, key by key.
    sntp_settings_default(settings);
    JsonConfig* config = json_config_alloc();
    bool readable = json_config_open(config, SNTP_SETTINGS_PATH) != JsonConfigStatusError;
    if (readable) {
        settings->timezone_offset = load_int(config, kTimezone);
        settings->background_sync_interval = uint32_t(load_int(config, kBackground));
        settings->retry_sync_interval = uint32_t(load_int(config, kRetry));
        settings->boot_delay = uint32_t(load_int(config, kBootDelay));

        VemiString* server = vemi_string_alloc();
        if (json_config_read_str(config, kServerKey, server, nullptr) != JsonConfigStatusOk) {
            VEMI_LOG_W(SNTP_SETTINGS_TAG, "Failed to load %s setting, using default", kServerKey);
        } else if (!server_in_range(vemi_string_get_cstr(server)) ||
                   vemi_string_size(server) >= SNTP_SERVER_ADDRESS_SIZE) {
            VEMI_LOG_W(SNTP_SETTINGS_TAG, "Invalid %s setting, loading default", kServerKey);
        } else {
            memset(settings->server_address, 0, SNTP_SERVER_ADDRESS_SIZE);
            memcpy(settings->server_address, vemi_string_get_cstr(server),
                   vemi_string_size(server));
        }
        vemi_string_free(server);

        bool enabled = true;
        if (json_config_read_bool(config, kEnabledKey, &enabled, nullptr) != JsonConfigStatusOk) {
            VEMI_LOG_W(SNTP_SETTINGS_TAG, "Failed to load %s setting, using default", kEnabledKey);
            // A missing or unreadable is_enabled key means enabled.
            enabled = true;
        }
        settings->is_enabled = enabled;
    }
    json_config_free(config);
    return readable;
}

bool sntp_settings_save(const SntpSettings* settings) {
    vemi_check(settings);
    JsonConfig* config = json_config_alloc();
    // The existing file is opened and its keys are overwritten one by one, so keys skipped as out
    // of range keep their stored values. Success needs both the open and the free to succeed.
    bool opened = json_config_open(config, SNTP_SETTINGS_PATH) != JsonConfigStatusError;
    if (opened) {
        save_int(config, kTimezone, settings->timezone_offset);
        save_int(config, kBackground, settings->background_sync_interval);
        save_int(config, kRetry, settings->retry_sync_interval);
        save_int(config, kBootDelay, settings->boot_delay);
        if (server_in_range(settings->server_address)) {
            // Copying at most 63 characters into a zeroed buffer guarantees the string written is
            // terminated.
            char server[SNTP_SERVER_ADDRESS_SIZE] = {};
            memcpy(server, settings->server_address,
                   strnlen(settings->server_address, SNTP_SERVER_ADDRESS_SIZE - 1));
            json_config_write_str(config, kServerKey, server);
        } else {
            VEMI_LOG_W(SNTP_SETTINGS_TAG, "Invalid %s setting save attempt", kServerKey);
        }
        json_config_write_bool(config, kEnabledKey, settings->is_enabled);
    }
    bool saved = json_config_free(config) == JsonConfigStatusOk;
    return opened && saved;
}

}  // extern "C"

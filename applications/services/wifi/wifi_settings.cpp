/*
 * Reads and writes the Wi-Fi settings as a JSON document through the JSON config helper. Loading
 * parses into a defaulted copy and copies it to the caller only when every rule holds, so a failed
 * load leaves the caller's settings untouched. Each rejected rule logs its reason at debug level
 * and returns false. Saving builds a fresh document from the settings, sealing any passphrase of a
 * non-open network, and hands it to the config object, whose free decides whether the save
 * succeeded. The security name table, the seal's purpose label and the version number are used in
 * both directions.
 */
#include "wifi_settings.h"

#include <cjson/cJSON.h>
#include <files/json_config.h>
#include <stdio.h>
#include <string.h>
#include <toolbox/secret_seal.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/vemi_string.h>

#include "wifi_i.h"

namespace {

// The seal's purpose label: a sealed passphrase opens as nothing else.
constexpr const char* kPskPurpose = "wifi.psk";
// The only version parse accepts and the one document writes; a file with any other number, or
// none, fails to load.
constexpr int kVersion = 0;

// In WifiSecurityMode order.
constexpr const char* kSecurityNames[] = {
    "open", "wpa", "wpa2", "wep", "wpa_wpa2_mixed", "wpa3", "wpa3_transition",
};
// Seven names; the index found by a case-insensitive match becomes the security_mode byte
// directly, so the table's order must match the enum's values.
constexpr size_t kSecurityCount = sizeof(kSecurityNames) / sizeof(kSecurityNames[0]);

// Yields the member's text only when it exists and is a JSON string; a number or a missing key
// gives nullptr, which callers treat as missing.
const char* string_member(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItem(object, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Logs the reason and returns false, so that each check can be a single return invalid(...).
bool invalid(const char* why) {
    VEMI_LOG_D(WIFI_TAG, "Settings file invalid: %s", why);
    return false;
}

// Four numbers of at most 255 separated by dots, and nothing else.
bool parse_quad(const char* text, WifiIpv4* out) {
    if (!text) return false;
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        // Before the second, third and fourth number a dot must come; it is consumed whether or
        // not it matches.
        if (i > 0 && *p++ != '.') return false;
        // Each number must start with a digit, so an empty part as in "1..2.3" or a sign is
        // refused.
        if (*p < '0' || *p > '9') return false;
        unsigned value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + unsigned(*p++ - '0');
            // Checked after each digit: "256" fails on its third digit with value 256, and "0001"
            // fails on its fourth digit although its value is 1.
            if (++digits > 3 || value > 255) return false;
        }
        // Written only once a number is fully read, but earlier parts stay written in out when a
        // later one fails.
        out->addr[i] = uint8_t(value);
    }
    return *p == '\0';
}

// Out is expected to arrive zeroed, as wifi_settings_default leaves it, since the terminating
// bytes after the SSID and after a plain-text passphrase come from that zeroing.
bool parse_credentials(const cJSON* credentials, WifiCredentials* out) {
    if (!cJSON_IsObject(credentials)) return invalid("no credentials");
    const char* ssid = string_member(credentials, "ssid");
    if (!ssid) return invalid("no SSID");
    // At most 33 bytes are kept, so that the SSID is always terminated.
    strncpy(out->ssid, ssid, WIFI_SSID_MAX_LENGTH);
    const char* security = string_member(credentials, "security");
    if (!security) return invalid("no security");
    // A linear case-insensitive search: "WPA2" stops at index 2, which is stored as the mode; no
    // match leaves mode at kSecurityCount.
    size_t mode = 0;
    while (mode < kSecurityCount && vemi_str_cmpi(security, kSecurityNames[mode]) != 0) mode++;
    if (mode == kSecurityCount) return invalid("unknown security");
    out->security_mode = uint8_t(mode);
    // An open network needs no psk member; any present is ignored and the passphrase stays zeroed.
    if (mode == WifiSecurityModeOpen) return true;

    const char* psk = string_member(credentials, "psk");
    if (!psk) return invalid("no passphrase");
    size_t size = 0;
    // Unsealing writes straight into the passphrase buffer, bounded by its size; the purpose label
    // must match the one secret_seal uses in document.
    SecretSealStatus status =
        secret_unseal(kPskPurpose, psk, out->passphrase, sizeof(out->passphrase), &size);
    if (status == SecretSealOk) return true;
    // Only a format error is taken as plain text; any other status rejects the whole file.
    if (status != SecretSealErrorFormat) {
        VEMI_LOG_W(WIFI_TAG, "Stored passphrase unusable: %s", secret_seal_status_text(status));
        return invalid("passphrase does not open");
    }
    // Plain text, from a file written before passphrases were sealed: the next save seals it.
    memcpy(out->passphrase, psk, strnlen(psk, WIFI_PASSPHRASE_SIZE));
    return true;
}

// A dynamic configuration needs nothing beyond type and management, so its addresses are never
// read; only static IPv4 carries the three addresses.
bool parse_ip(const cJSON* ip, WifiIpConfig* out) {
    if (!cJSON_IsObject(ip)) return invalid("no IP configuration");
    const char* type = string_member(ip, "type");
    const char* mgmt = string_member(ip, "mgmt");
    if (!type || !mgmt) return invalid("IP type or management missing");
    if (vemi_str_cmpi(type, "ipv4") == 0) {
        out->type = WifiIpTypeV4;
    } else if (vemi_str_cmpi(type, "ipv6") == 0) {
        out->type = WifiIpTypeV6;
    } else {
        return invalid("unknown IP type");
    }
    if (vemi_str_cmpi(mgmt, "dhcp") == 0) {
        out->mgmt = WifiIpManagementDynamic;
        return true;
    }
    if (vemi_str_cmpi(mgmt, "static") != 0) return invalid("unknown IP management");
    out->mgmt = WifiIpManagementStatic;
    // Static IPv6 settings have no stored form.
    if (out->type != WifiIpTypeV4) return invalid("static IPv6");
    // The || chain stops at the first failure; a settings member that is missing or not an object
    // fails the same way as a bad quad.
    const cJSON* settings = cJSON_GetObjectItem(ip, "settings");
    if (!cJSON_IsObject(settings) ||
        !parse_quad(string_member(settings, "address"), &out->ip4.address) ||
        !parse_quad(string_member(settings, "netmask"), &out->ip4.mask) ||
        !parse_quad(string_member(settings, "gateway"), &out->ip4.gateway)) {
        return invalid("static IPv4 settings");
    }
    return true;
}

bool parse(const cJSON* root, WifiSettings* out) {
    const cJSON* version = cJSON_GetObjectItem(root, "version");
    // The number is compared exactly, so 0.5 is refused, and so is "0" written as a string.
    if (!cJSON_IsNumber(version) || version->valuedouble != kVersion)
        return invalid("unknown version");
    return parse_credentials(cJSON_GetObjectItem(root, "credentials"), &out->credentials) &&
           parse_ip(cJSON_GetObjectItem(root, "ip"), &out->ip_config);
}

void add_quad(cJSON* object, const char* key, const WifiIpv4& ip) {
    char text[16];
    snprintf(text, sizeof text, "%hhu.%hhu.%hhu.%hhu", ip.addr[0], ip.addr[1], ip.addr[2],
             ip.addr[3]);
    cJSON_AddStringToObject(object, key, text);
}

// Returns a new cJSON tree, which wifi_settings_save passes to json_config_set_document.
cJSON* document(const WifiSettings* settings) {
    const WifiCredentials& c = settings->credentials;
    const WifiIpConfig& ip = settings->ip_config;
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "version", kVersion);

    cJSON* credentials = cJSON_AddObjectToObject(root, "credentials");
    // The bytes after the copied length stay zero, so the string handed to cJSON ends within the
    // buffer even when the stored SSID fills every copied byte.
    char ssid[WIFI_SSID_SIZE] = {};
    memcpy(ssid, c.ssid, WIFI_SSID_MAX_LENGTH);
    cJSON_AddStringToObject(credentials, "ssid", ssid);
    // A mode outside the table is written as "unsupported", which parse_credentials would later
    // refuse as unknown security.
    cJSON_AddStringToObject(
        credentials, "security",
        c.security_mode < kSecurityCount ? kSecurityNames[c.security_mode] : "unsupported");
    // Sealed on every save, which is how a plain-text psk read by parse_credentials becomes
    // sealed; the length is bounded by the buffer size, so no terminator is required.
    if (c.security_mode != WifiSecurityModeOpen) {
        VemiString* sealed = vemi_string_alloc();
        secret_seal(kPskPurpose, c.passphrase, strnlen(c.passphrase, WIFI_PASSPHRASE_SIZE), sealed);
        cJSON_AddStringToObject(credentials, "psk", vemi_string_get_cstr(sealed));
        vemi_string_free(sealed);
    }

    cJSON* ip_object = cJSON_AddObjectToObject(root, "ip");
    // Any type other than IPv6 is written as ipv4.
    cJSON_AddStringToObject(ip_object, "type", ip.type == WifiIpTypeV6 ? "ipv6" : "ipv4");
    bool dynamic = ip.mgmt == WifiIpManagementDynamic;
    cJSON_AddStringToObject(ip_object, "mgmt", dynamic ? "dhcp" : "static");
    // Static IPv6 gets no settings object, in line with parse_ip, which refuses static IPv6 on
    // load.
    if (!dynamic && ip.type == WifiIpTypeV4) {
        cJSON* s = cJSON_AddObjectToObject(ip_object, "settings");
        add_quad(s, "address", ip.ip4.address);
        add_quad(s, "netmask", ip.ip4.mask);
        add_quad(s, "gateway", ip.ip4.gateway);
    }
    return root;
}

}  // namespace

extern "C" {

void wifi_settings_default(WifiSettings* settings) {
    vemi_check(settings);
    // Zeroing first also supplies the terminators parse_credentials relies on.
    memset(settings, 0, sizeof(*settings));
    settings->credentials.security_mode = WifiSecurityModeOpen;
    settings->ip_config.mgmt = WifiIpManagementStatic;
    settings->ip_config.type = WifiIpTypeV4;
}

// Parses into a local defaulted copy, so that a failed open or parse leaves *settings unchanged.
bool wifi_settings_load(WifiSettings* settings) {
    vemi_check(settings);
    WifiSettings loaded;
    wifi_settings_default(&loaded);
    JsonConfig* config = json_config_alloc();
    bool ok = json_config_open(config, WIFI_SETTINGS_PATH) == JsonConfigStatusOk &&
              parse(json_config_get_document(config), &loaded);
    json_config_free(config);
    if (ok) *settings = loaded;
    return ok;
}

bool wifi_settings_save(const WifiSettings* settings) {
    vemi_check(settings);
    JsonConfig* config = json_config_alloc();
    // Any status other than JsonConfigStatusError lets the save go on, not only Ok.
    bool opened = json_config_open(config, WIFI_SETTINGS_PATH) != JsonConfigStatusError;
    if (opened) json_config_set_document(config, document(settings));
    // Success needs both an accepted open and an Ok result from json_config_free.
    bool ok = json_config_free(config) == JsonConfigStatusOk && opened;
    if (!ok) VEMI_LOG_E(WIFI_TAG, "Failed to save settings");
    return ok;
}

}  // extern "C"

// The USB network's settings file and the DHCP server's pool.

#include <cjson/cJSON.h>
#include <netkit/net_url.h>
#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>

#include "usb_network.h"

namespace {

constexpr const char* kTag = "UsbNetCfg";
constexpr uint8_t kDefaultIp[4] = {10, 0, 4, 20};
constexpr uint8_t kDefaultNetmask[4] = {255, 255, 255, 0};

// Reads one dotted IPv4 value into out. A missing key leaves out silently unchanged; a value that
// is not a string or not an IPv4 address logs a warning and keeps out unchanged, because parsing
// goes into a temporary first.
void read_quad(const cJSON* root, const char* key, uint8_t out[4]) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    if (!item) return;
    uint8_t parsed[4];
    if (!cJSON_IsString(item) ||
        !net_url_parse_ipv4(net_str_n(item->valuestring, strlen(item->valuestring)), parsed)) {
        VEMI_LOG_W(kTag, "Invalid %s, keeping the default", key);
        return;
    }
    memcpy(out, parsed, 4);
}

uint32_t to_u32(const uint8_t a[4]) {
    return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
}

void from_u32(uint32_t v, uint8_t out[4]) {
    out[0] = uint8_t(v >> 24);
    out[1] = uint8_t(v >> 16);
    out[2] = uint8_t(v >> 8);
    out[3] = uint8_t(v);
}

}  // namespace

extern "C" {

void usb_network_settings_default(UsbNetworkSettings* settings) {
    vemi_check(settings);
    memset(settings, 0, sizeof(*settings));
    strcpy(settings->hostname, USB_NETWORK_DEFAULT_HOSTNAME);
    memcpy(settings->ip, kDefaultIp, 4);
    memcpy(settings->netmask, kDefaultNetmask, 4);
}

bool usb_network_hostname_valid(const char* name) {
    // strnlen stops at 64, so a name of 64 or more characters, or an unterminated buffer, gives
    // length 64 and is rejected; a name of 63 characters passes.
    size_t length = strnlen(name, USB_NETWORK_HOSTNAME_SIZE);
    if (length == 0 || length >= USB_NETWORK_HOSTNAME_SIZE) return false;
    if (name[0] == '-' || name[length - 1] == '-') return false;
    for (size_t i = 0; i < length; i++) {
        char c = name[i];
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

void usb_network_settings_parse(const char* text, size_t size, UsbNetworkSettings* settings) {
    // Defaults are filled in first, so every early return and every bad member leaves the default
    // values in place. usb_network_settings_load passes a null text with an oversized size, which
    // returns here before text is read.
    usb_network_settings_default(settings);
    if (size == 0) {
        VEMI_LOG_W(kTag, "Settings file size is 0");
        return;
    }
    if (size > USB_NETWORK_SETTINGS_MAX_SIZE) {
        VEMI_LOG_W(kTag, "Settings file larger than %u bytes, using defaults",
                   USB_NETWORK_SETTINGS_MAX_SIZE);
        return;
    }
    // The parse is bounded by size, so text need not be NUL-terminated; a failed parse or a
    // non-object root is rejected, and cJSON_Delete accepts null.
    cJSON* root = cJSON_ParseWithLength(text, size);
    if (!cJSON_IsObject(root)) {
        VEMI_LOG_W(kTag, "Failed to parse settings file");
        cJSON_Delete(root);
        return;
    }
    const cJSON* hostname = cJSON_GetObjectItemCaseSensitive(root, "hostname");
    if (hostname) {
        if (cJSON_IsString(hostname) && usb_network_hostname_valid(hostname->valuestring))
            strcpy(settings->hostname, hostname->valuestring);
        else
            VEMI_LOG_W(kTag, "Invalid hostname, keeping the default");
    }
    read_quad(root, "ip", settings->ip);
    read_quad(root, "netmask", settings->netmask);
    cJSON_Delete(root);
}

size_t usb_network_dhcp_pool(const uint8_t ip[4], const uint8_t netmask[4],
                             uint8_t pool[USB_NETWORK_DHCP_ENTRIES][4]) {
    uint32_t own = to_u32(ip), mask = to_u32(netmask);
    uint32_t network = own & mask, broadcast = network | ~mask;
    size_t count = 0;
    // The last octet counts up from the device's own; a candidate is taken only when it lies
    // inside the subnet and is neither the device, the network nor the broadcast address.
    for (uint32_t n = (own & 0xFF) + 1;
         n <= 0xFF + (own & 0xFF) && count < USB_NETWORK_DHCP_ENTRIES; n++) {
        uint32_t candidate = (own & 0xFFFFFF00u) | (n & 0xFF);
        if ((n & 0xFF) == 0 || candidate == own) continue;
        if ((candidate & mask) != network || candidate == network || candidate == broadcast)
            continue;
        from_u32(candidate, pool[count++]);
    }
    return count;
}

bool usb_network_is_dhcp_addr(const UsbNetwork* usb_network, const uint8_t addr[4]) {
    vemi_check(usb_network && addr);
    // Only the first dhcp_count entries are compared.
    for (size_t i = 0; i < usb_network->dhcp_count; i++)
        if (memcmp(usb_network->dhcp[i], addr, 4) == 0) return true;
    return false;
}

}  // extern "C"

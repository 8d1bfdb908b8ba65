// The Wi-Fi settings file, "/data/settings.json" in the service's data folder: version 0, the
// network's credentials and its IP configuration. "psk" holds the passphrase sealed to this
// device; a plain-text "psk" from an older file is still read, and the next save seals it.
#pragma once

#include "wifi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WIFI_SETTINGS_PATH "/data/settings.json"

/* No network: an empty SSID, open, static IPv4 with zero addresses. */
void wifi_settings_default(WifiSettings* settings);
/* False when the file is missing, cannot be read or breaks a rule (the reason is logged). */
bool wifi_settings_load(WifiSettings* settings);
bool wifi_settings_save(const WifiSettings* settings);

#ifdef __cplusplus
}
#endif

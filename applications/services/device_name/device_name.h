/*
 * The device's name as the user sees it (record "device_name"): at most 20 letters, digits,
 * spaces and " !()-_=+;:,.?'|", kept as plain text on the card. Changes are validated, saved and
 * announced on the change channel (the radio pushes the new name to its peers). Made by the
 * start-up hook device_name_startup; every call may come from any thread.
 */
#pragma once

#include <stdbool.h>
#include <vemi/core/pubsub.h>
#include <vemi/core/vemi_string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_DEVICE_NAME "device_name"
#define DEVICE_NAME_PATH "/ext/apps_data/settings/name.txt"
#define DEVICE_NAME_MAX_LENGTH 20
#define DEVICE_NAME_DEFAULT "PLIM Bar"

typedef struct DeviceName DeviceName;

/* The start-up hook: the mutex, the change channel, the record, and the name read (or the
 * default written) once. */
void device_name_startup(void);

/* The stored name; the default (written back to the card) when the file is missing, empty,
 * unreadable or holds an invalid name. */
void device_name_get(DeviceName* dn, VemiString* name);
/* Validates, saves and announces name (a const char* message on the change channel). False,
 * with why in error (may be NULL), when it is invalid or could not be saved. */
bool device_name_set(DeviceName* dn, const char* name, VemiString* error);
/* Whether name may be the device's name; why not in error (may be NULL). A character that is
 * not allowed is shown as itself when printable ASCII, else as \xNN. */
bool device_name_validate(const char* name, VemiString* error);
VemiPubSub* device_name_get_pubsub(DeviceName* dn);

#ifdef __cplusplus
}
#endif

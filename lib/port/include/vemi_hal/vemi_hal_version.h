/* The version record of the firmware image that runs. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Version Version;

const Version* vemi_hal_version_get_firmware_version(void);

#ifdef __cplusplus
}
#endif

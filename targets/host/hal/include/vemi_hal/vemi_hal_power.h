/* Power control. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Resets the device; on the host board the process starts again with the same arguments. */
__attribute__((noreturn)) void vemi_hal_power_reset(void);

#ifdef __cplusplus
}
#endif

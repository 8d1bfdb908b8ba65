/* Power control. */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Resets the device: everything starts again as at power-on, the card and the non-volatile
 * flags kept. */
__attribute__((noreturn)) void vemi_hal_power_reset(void);

/* Leaves the firmware for the main processor's system boot loader (firmware transfer over USB).
 * The caller has shut the peripherals down. */
__attribute__((noreturn)) void vemi_hal_power_boot_loader(void);

/* Resets the network co-processor: into its boot loader with to_dfu, else into normal mode. Drives
 * its reset line low for 20 ms (with the boot-mode line low, kept low 150 ms past the release,
 * for the boot loader), then lets both lines go. Threads only (it sleeps). */
void vemi_hal_power_reset_nwp(bool to_dfu);

#ifdef __cplusplus
}
#endif

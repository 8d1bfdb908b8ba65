/*
 * Insomnia: keeps the device from entering its sleep modes while someone needs it awake (the
 * running application, unless it is marked safe to sleep). Enters and exits nest and must pair.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void vemi_hal_power_insomnia_enter(void);
/* Exiting more often than entering is misuse. */
void vemi_hal_power_insomnia_exit(void);
/* Enters not yet matched by an exit; the device may sleep only at 0. */
uint32_t vemi_hal_power_insomnia_level(void);

#ifdef __cplusplus
}
#endif

/* Board bring-up, in the two steps of the device's start-up. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Before the scheduler: clocks, buses, the kernel tick, the non-volatile boot record. */
void vemi_hal_init_early(void);
/* In the Init thread: everything else (storage host, serial control, RTC, interrupts...). */
void vemi_hal_init(void);

/* Hands the device to the update stage carried by the update package (update boot mode). */
void platform_boot_to_update(void);

#ifdef __cplusplus
}
#endif

/* Non-volatile flags that survive a reset (kept in the device-data folder on the host board). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemiHalNvmBootModeNormal = 0,
    VemiHalNvmBootModeUpdate = 1,
} VemiHalNvmBootMode;

VemiHalNvmBootMode vemi_hal_nvm_get_boot_mode(void);
void vemi_hal_nvm_set_boot_mode(VemiHalNvmBootMode mode);

#ifdef __cplusplus
}
#endif

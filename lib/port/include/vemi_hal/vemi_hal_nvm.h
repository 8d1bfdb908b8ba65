/* Non-volatile flags that survive a reset (kept in the device-data folder on the host board). */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemiHalNvmBootModeNormal = 0,
    VemiHalNvmBootModeUpdate = 1,
} VemiHalNvmBootMode;

VemiHalNvmBootMode vemi_hal_nvm_get_boot_mode(void);
void vemi_hal_nvm_set_boot_mode(VemiHalNvmBootMode mode);

typedef enum {
    VemiHalNvmFlagDebug = (1 << 0), /* debug mode: extra commands and checks */
} VemiHalNvmFlag;

bool vemi_hal_nvm_is_flag_set(VemiHalNvmFlag flag);
void vemi_hal_nvm_set_flag(VemiHalNvmFlag flag);
void vemi_hal_nvm_clear_flag(VemiHalNvmFlag flag);

#ifdef __cplusplus
}
#endif

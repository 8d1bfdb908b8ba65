/* The device's one-time-programmable key: 32 random bytes written once in production and
 * readable only by the main processor. Settings that hold secrets are sealed under keys derived
 * from it, so a copied card opens on no other device. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEMI_HAL_OTP_DEVICE_KEY_SIZE 32

void vemi_hal_otp_get_device_key(uint8_t key[VEMI_HAL_OTP_DEVICE_KEY_SIZE]);

#ifdef __cplusplus
}
#endif

/* I2C buses as a controller: a bus is taken whole (acquire/release) by the one thread that talks
 * on it; every transfer has a time-out. Addresses are 8-bit (the 7-bit address shifted left).
 * Register transfers write the register address first, then read or write size bytes from it
 * on (the chips step the address themselves). */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemiHalI2cBusPower = 0, /* the charger and the light sensor */
} VemiHalI2cBus;

/* Waits until the bus is free and takes it; threads only. */
void vemi_hal_i2c_acquire(VemiHalI2cBus bus);
void vemi_hal_i2c_release(VemiHalI2cBus bus);

/* False when the chip did not answer (no acknowledge) or the transfer did not end within
 * timeout_ms. The caller holds the bus. */
bool vemi_hal_i2c_read_reg(VemiHalI2cBus bus, uint8_t address, uint8_t reg, uint8_t* data,
                           size_t size, uint32_t timeout_ms);
bool vemi_hal_i2c_write_reg(VemiHalI2cBus bus, uint8_t address, uint8_t reg, const uint8_t* data,
                            size_t size, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif

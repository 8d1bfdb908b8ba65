// The power I2C bus on the board's bus model: one task holds the bus at a time, a transfer the
// chip does not end holds the caller for its whole time-out, as on the device.

#include <kernel/kernel.h>
#include <vemi_hal/vemi_hal_i2c.h>

#include "sim/charger/charger_model.h"
#include "sim/i2c_bus.h"

namespace {

sim::I2cBus& bus_of(VemiHalI2cBus bus) {
    if (bus != VemiHalI2cBusPower) kernel_fatal("no such I2C bus");
    sim::board_charger();  // the chips on it
    return sim::board_power_i2c();
}

bool finish(sim::I2cResult result, uint32_t timeout_ms) {
    if (result == sim::I2cResult::Timeout) kernel_task_delay(timeout_ms);
    return result == sim::I2cResult::Ok;
}

void check_owner(sim::I2cBus& bus) {
    if (!bus.held_by_caller()) kernel_fatal("I2C transfer without the bus");
}

}  // namespace

extern "C" {

void vemi_hal_i2c_acquire(VemiHalI2cBus bus) {
    bus_of(bus).acquire();
}

void vemi_hal_i2c_release(VemiHalI2cBus bus) {
    bus_of(bus).release();
}

bool vemi_hal_i2c_read_reg(VemiHalI2cBus bus, uint8_t address, uint8_t reg, uint8_t* data,
                           size_t size, uint32_t timeout_ms) {
    sim::I2cBus& b = bus_of(bus);
    check_owner(b);
    return finish(b.read_regs(address, reg, data, size), timeout_ms);
}

bool vemi_hal_i2c_write_reg(VemiHalI2cBus bus, uint8_t address, uint8_t reg, const uint8_t* data,
                            size_t size, uint32_t timeout_ms) {
    sim::I2cBus& b = bus_of(bus);
    check_owner(b);
    return finish(b.write_regs(address, reg, data, size), timeout_ms);
}

}  // extern "C"

// An I2C bus of the board with the chips on it: register transfers (the register address, then
// bytes read or written from it on), a log of every transfer for tests, and faults a test puts
// on one address: the chip does not acknowledge, or holds the clock low until the controller
// gives up. The controller's side (the HAL) takes the bus with a kernel mutex kept here.
#pragma once

#include <kernel/kernel.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace sim {

class I2cChip {
   public:
    virtual ~I2cChip() = default;
    // The register address byte starts every transfer; reads and writes step it.
    virtual void write_regs(uint8_t reg, const uint8_t* data, size_t size) = 0;
    virtual void read_regs(uint8_t reg, uint8_t* data, size_t size) = 0;
};

enum class I2cFault : uint8_t { None = 0, Nack = 1, Timeout = 2 };
enum class I2cResult : uint8_t { Ok = 0, Nack = 1, Timeout = 2 };

struct I2cTransfer {
    uint64_t time_us = 0;
    uint8_t address = 0;  // 8-bit
    bool write = false;
    uint8_t reg = 0;
    std::vector<uint8_t> data;  // written, or read (empty when it failed)
    I2cResult result = I2cResult::Ok;
};

class I2cBus {
   public:
    void attach(uint8_t address, I2cChip* chip);
    void set_fault(uint8_t address, I2cFault fault);

    I2cResult write_regs(uint8_t address, uint8_t reg, const uint8_t* data, size_t size);
    I2cResult read_regs(uint8_t address, uint8_t reg, uint8_t* data, size_t size);

    std::vector<I2cTransfer> log();
    void clear_log();

    // The controller's side: one task at a time holds the bus (the lock is made on first use
    // in a kernel run).
    void acquire();
    void release();
    bool held_by_caller() const { return owner_ == kernel_task_current(); }
    // Back to power-on for a fresh kernel run: no faults, an empty log, no lock (the chips
    // stay).
    void reset();

   private:
    I2cResult fault_of(uint8_t address);
    void record(I2cTransfer transfer);

    std::mutex guard_;
    std::map<uint8_t, I2cChip*> chips_;
    std::map<uint8_t, I2cFault> faults_;
    std::vector<I2cTransfer> log_;
    KernelSemaphore* lock_ = nullptr;
    KernelTask* owner_ = nullptr;
};

// The bus of the charger and the light sensor.
I2cBus& board_power_i2c();

}  // namespace sim

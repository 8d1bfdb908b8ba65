/*
 * Routes register transfers from the controller to the chips attached by address, and logs every
 * attempt with its outcome. Each transfer first asks fault_of for a result: a Timeout fault beats
 * a Nack fault, and an address with no chip answers Nack. Only an Ok transfer reaches the chip.
 * The std::mutex guard_ covers the maps and the log, and it is not held while a chip's own
 * write_regs or read_regs runs. A separate kernel semaphore, made lazily, lets one controller task
 * hold the bus at a time.
 */
#include "i2c_bus.h"

namespace sim {

namespace {

// Once the log holds 4096 entries, the first 2048 are erased before the next push, so it then
// holds 2049.
constexpr size_t kLogLimit = 4096;  // the oldest half goes when it is full

}  // namespace

void I2cBus::attach(uint8_t address, I2cChip* chip) {
    std::lock_guard<std::mutex> g(guard_);
    chips_[address] = chip;
}

void I2cBus::set_fault(uint8_t address, I2cFault fault) {
    std::lock_guard<std::mutex> g(guard_);
    faults_[address] = fault;
}

I2cResult I2cBus::fault_of(uint8_t address) {
    std::lock_guard<std::mutex> g(guard_);
    auto f = faults_.find(address);
    // Checked first, so a Timeout fault on an address with no chip still reports Timeout.
    if (f != faults_.end() && f->second == I2cFault::Timeout) return I2cResult::Timeout;
    if ((f != faults_.end() && f->second == I2cFault::Nack) || !chips_.count(address))
        return I2cResult::Nack;
    return I2cResult::Ok;
}

void I2cBus::record(I2cTransfer transfer) {
    std::lock_guard<std::mutex> g(guard_);
    if (log_.size() >= kLogLimit) log_.erase(log_.begin(), log_.begin() + kLogLimit / 2);
    log_.push_back(std::move(transfer));
}

I2cResult I2cBus::write_regs(uint8_t address, uint8_t reg, const uint8_t* data, size_t size) {
    // The outcome is fixed before any data moves; a failed write logs no bytes.
    I2cTransfer t{kernel_time_us(), address, true, reg, {}, fault_of(address)};
    I2cResult result = t.result;
    if (result == I2cResult::Ok) t.data.assign(data, data + size);
    // Logged before the chip acts: a write may turn the device off.
    record(std::move(t));
    // record() has already released guard_, so the chip runs without it.
    if (result == I2cResult::Ok) chips_[address]->write_regs(reg, data, size);
    return result;
}

I2cResult I2cBus::read_regs(uint8_t address, uint8_t reg, uint8_t* data, size_t size) {
    I2cTransfer t{kernel_time_us(), address, false, reg, {}, fault_of(address)};
    if (t.result == I2cResult::Ok) {
        // The log copies what the chip put in the caller's buffer; on a failure the buffer is left
        // untouched.
        chips_[address]->read_regs(reg, data, size);
        t.data.assign(data, data + size);
    }
    I2cResult result = t.result;
    record(std::move(t));
    return result;
}

std::vector<I2cTransfer> I2cBus::log() {
    std::lock_guard<std::mutex> g(guard_);
    return log_;
}

void I2cBus::clear_log() {
    std::lock_guard<std::mutex> g(guard_);
    log_.clear();
}

void I2cBus::acquire() {
    uint32_t mask = kernel_irq_mask();
    // The check and the creation run with interrupts masked, so two first callers cannot both make
    // a lock.
    if (!lock_) lock_ = kernel_semaphore_create(1, 1);
    kernel_irq_unmask(mask);
    // A second take by the same task would block forever on a one-count semaphore, so it stops the
    // run instead.
    if (owner_ == kernel_task_current()) kernel_fatal("I2C bus taken twice");
    if (kernel_semaphore_take(lock_, KERNEL_WAIT_FOREVER) != KernelOk) kernel_fatal("I2C bus lock");
    owner_ = kernel_task_current();
}

void I2cBus::release() {
    if (!lock_ || owner_ != kernel_task_current()) kernel_fatal("I2C bus released by a non-owner");
    owner_ = nullptr;
    kernel_semaphore_give(lock_);
}

void I2cBus::reset() {
    std::lock_guard<std::mutex> g(guard_);
    faults_.clear();
    log_.clear();
    // A run that ended with the bus held (a device that went off mid-transfer) leaves it so.
    if (lock_) kernel_semaphore_delete(lock_);
    lock_ = nullptr;
    owner_ = nullptr;
}

I2cBus& board_power_i2c() {
    static I2cBus bus;
    return bus;
}

}  // namespace sim

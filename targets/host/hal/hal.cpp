// Bring-up, serial console, version and reset of the host board.

#include <kernel/kernel.h>
#include <unistd.h>
#include <vemi/core/log.h>
#include <vemi_hal/vemi_hal.h>
#include <vemi_hal/vemi_hal_power.h>
#include <vemi_hal/vemi_hal_serial.h>
#include <vemi_hal/vemi_hal_version.h>
#include <version/version.h>

#include <cstdio>

#include "board_config.h"
#include "nvm.h"
#include "sim/board_power.h"
#include "sim/rtc_model.h"

namespace {

// The console: every byte of the log goes straight to the process's standard output.
void console_write(const uint8_t* data, size_t size, void*) {
    while (size > 0) {
        ssize_t n = write(STDOUT_FILENO, data, size);
        if (n <= 0) return;
        data += n;
        size -= size_t(n);
    }
}

}  // namespace

extern "C" {

void vemi_hal_init_early(void) {
    nvm_load_boot_mode();
}

void vemi_hal_init(void) {
    sim::rtc_power_on();
}

void platform_boot_to_update(void) {
    VEMI_LOG_W("Boot", "No update stage in this build: booting normally");
}

void vemi_hal_serial_control_set_logging_config(VemiHalSerialId serial_id, uint32_t baud_rate) {
    (void)baud_rate;  // the host's standard output has no speed
    if (serial_id != VemiHalSerialIdUsart6) kernel_fatal("no such serial port");
    vemi_log_add_handler({console_write, nullptr});
}

const Version* vemi_hal_version_get_firmware_version(void) {
    return version_get();
}

// On the host board a reset starts the process again with the same arguments.
void vemi_hal_power_reset(void) {
    sim::board_power_transition(sim::PowerTransition::CpuReset);
}

// There is no system boot loader on the host board: the request is kept in the device-data
// folder and the device starts again normally.
void vemi_hal_power_boot_loader(void) {
    sim::board_power_transition(sim::PowerTransition::BootLoader);
}

}  // extern "C"

// Bring-up, serial console, non-volatile flags, version and reset of the host board.

#include <kernel/kernel.h>
#include <toolbox/version.h>
#include <unistd.h>
#include <vemi/core/log.h>
#include <vemi_hal/vemi_hal.h>
#include <vemi_hal/vemi_hal_nvm.h>
#include <vemi_hal/vemi_hal_power.h>
#include <vemi_hal/vemi_hal_serial.h>
#include <vemi_hal/vemi_hal_version.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "board_config.h"

namespace {

constexpr const char* kBootModeFile = "nvm/boot_mode";

VemiHalNvmBootMode boot_mode = VemiHalNvmBootModeNormal;

void load_nvm() {
    std::ifstream in(board_config_data_path(kBootModeFile));
    int mode = 0;
    if (in >> mode && mode == VemiHalNvmBootModeUpdate) boot_mode = VemiHalNvmBootModeUpdate;
    else boot_mode = VemiHalNvmBootModeNormal;
}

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

void vemi_hal_init_early(void) { load_nvm(); }

void vemi_hal_init(void) {}

void platform_boot_to_update(void) {
    VEMI_LOG_W("Boot", "No update stage in this build: booting normally");
}

void vemi_hal_serial_control_set_logging_config(VemiHalSerialId serial_id, uint32_t baud_rate) {
    (void)baud_rate;  // the host's standard output has no speed
    if (serial_id != VemiHalSerialIdUsart6) kernel_fatal("no such serial port");
    vemi_log_add_handler({console_write, nullptr});
}

VemiHalNvmBootMode vemi_hal_nvm_get_boot_mode(void) { return boot_mode; }

void vemi_hal_nvm_set_boot_mode(VemiHalNvmBootMode mode) {
    // Written whole and renamed into place: a reset half-way never leaves a torn flag.
    std::string path = board_config_data_path(kBootModeFile);
    std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << int(mode) << "\n";
        out.flush();
        if (!out) kernel_fatal("cannot write the boot mode");
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) kernel_fatal("cannot write the boot mode");
    boot_mode = mode;
}

const Version* vemi_hal_version_get_firmware_version(void) { return version_get(); }

// On the host board a reset starts the process again with the same arguments.
void vemi_hal_power_reset(void) {
    fflush(stdout);
    const std::vector<std::string>& line = board_config_command_line();
    if (line.empty()) kernel_halt(0);
    std::vector<char*> args;
    for (const std::string& a : line) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    kernel_fatal("reset: cannot start the firmware again");
}

}  // extern "C"

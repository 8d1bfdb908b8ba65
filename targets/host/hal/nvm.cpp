// The non-volatile boot record: the boot mode and the flags word, each a file in the
// device-data folder ("nvm/boot_mode", "nvm/flags"), written whole so that a reset half-way
// never leaves a torn one.

#include "nvm.h"

#include <kernel/kernel.h>
#include <vemi_hal/vemi_hal_nvm.h>

#include <fstream>
#include <string>

#include "board_config.h"
#include "board_file.h"

namespace {

constexpr const char* kBootModeFile = "nvm/boot_mode";
constexpr const char* kFlagsFile = "nvm/flags";

VemiHalNvmBootMode boot_mode = VemiHalNvmBootModeNormal;

void write_number(const char* file, uint32_t value, const char* what) {
    std::string text = std::to_string(value) + "\n";
    if (!board_file_write_whole(board_config_data_path(file), text.data(), text.size()))
        kernel_fatal(what);
}

uint32_t read_flags() {
    std::ifstream in(board_config_data_path(kFlagsFile));
    uint32_t flags = 0;
    if (!(in >> flags)) flags = 0;
    return flags;
}

void write_flags(uint32_t flags) {
    write_number(kFlagsFile, flags, "cannot write the non-volatile flags");
}

}  // namespace

void nvm_load_boot_mode() {
    std::ifstream in(board_config_data_path(kBootModeFile));
    int mode = 0;
    if (in >> mode && mode == VemiHalNvmBootModeUpdate)
        boot_mode = VemiHalNvmBootModeUpdate;
    else
        boot_mode = VemiHalNvmBootModeNormal;
}

extern "C" {

VemiHalNvmBootMode vemi_hal_nvm_get_boot_mode(void) {
    return boot_mode;
}

void vemi_hal_nvm_set_boot_mode(VemiHalNvmBootMode mode) {
    write_number(kBootModeFile, uint32_t(mode), "cannot write the boot mode");
    boot_mode = mode;
}

bool vemi_hal_nvm_is_flag_set(VemiHalNvmFlag flag) {
    return (read_flags() & uint32_t(flag)) != 0;
}

void vemi_hal_nvm_set_flag(VemiHalNvmFlag flag) {
    write_flags(read_flags() | uint32_t(flag));
}

void vemi_hal_nvm_clear_flag(VemiHalNvmFlag flag) {
    write_flags(read_flags() & ~uint32_t(flag));
}

}  // extern "C"

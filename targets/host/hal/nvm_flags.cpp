// The non-volatile flags word, kept in the device-data folder like the boot mode.

#include <kernel/kernel.h>
#include <vemi_hal/vemi_hal_nvm.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "board_config.h"

namespace {

constexpr const char* kFlagsFile = "nvm/flags";

uint32_t read_flags() {
    std::ifstream in(board_config_data_path(kFlagsFile));
    uint32_t flags = 0;
    if (!(in >> flags)) flags = 0;
    return flags;
}

void write_flags(uint32_t flags) {
    // Written whole and renamed into place: a reset half-way never leaves a torn word.
    std::string path = board_config_data_path(kFlagsFile);
    std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << flags << "\n";
        out.flush();
        if (!out) kernel_fatal("cannot write the non-volatile flags");
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        kernel_fatal("cannot write the non-volatile flags");
}

}  // namespace

extern "C" {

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

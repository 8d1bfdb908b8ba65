// The device key "fused" into the host board: 32 random bytes in the device-data folder, made
// on the first read and never changed afterwards (deleting the folder is a factory reset, which
// on the device would also mean a new board): "otp/device_key". Read once per device-data
// folder and kept.

#include <fcntl.h>
#include <kernel/kernel.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vemi_hal/vemi_hal_otp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "board_config.h"
#include "board_file.h"

namespace {

constexpr const char* kKeyFile = "otp/device_key";

std::mutex key_mutex;
std::string key_path;  // the file key_bytes came from; empty until the first read
uint8_t key_bytes[VEMI_HAL_OTP_DEVICE_KEY_SIZE];

bool read_key(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t buf[VEMI_HAL_OTP_DEVICE_KEY_SIZE + 1];
    ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    if (n != VEMI_HAL_OTP_DEVICE_KEY_SIZE) {
        std::fprintf(stderr,
                     "board: %s is damaged; making a new device key (sealed settings "
                     "will not open)\n",
                     path.c_str());
        return false;
    }
    std::memcpy(key_bytes, buf, sizeof(key_bytes));
    return true;
}

void make_key(const std::string& path) {
    size_t got = 0;
    while (got < sizeof(key_bytes)) {
        ssize_t n = getrandom(key_bytes + got, sizeof(key_bytes) - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) kernel_fatal("no randomness for the device key");
        got += size_t(n);
    }
    // Readable by its owner only.
    if (!board_file_write_whole(path, key_bytes, sizeof(key_bytes), 0600))
        kernel_fatal("cannot write the device key");
}

}  // namespace

extern "C" void vemi_hal_otp_get_device_key(uint8_t key[VEMI_HAL_OTP_DEVICE_KEY_SIZE]) {
    std::lock_guard<std::mutex> lock(key_mutex);
    std::string path = board_config_data_path(kKeyFile);
    if (path != key_path) {
        if (!read_key(path)) make_key(path);
        key_path = path;
    }
    std::memcpy(key, key_bytes, sizeof(key_bytes));
}

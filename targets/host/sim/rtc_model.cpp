#include "sim/rtc_model.h"

#include <kernel/kernel.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>

#include "hal/board_config.h"
#include "hal/board_file.h"

namespace sim {
namespace {

constexpr const char* kStateFile = "rtc/state";
// While the board runs, the state is written again at most this often (board time), so that a
// device stopped without warning loses no more of a scaled or virtual clock's advance.
constexpr uint64_t kSaveEveryUs = 60ull * 1000 * 1000;

std::mutex lock;
bool powered = false;
int64_t anchor_local_ms = 0;  // the local time at anchor_board_us
uint64_t anchor_board_us = 0;
uint64_t saved_board_us = 0;
int64_t (*host_clock)() = nullptr;

int64_t host_now_ms() {
    if (host_clock) return host_clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t local_ms_at(uint64_t board_us) {
    return anchor_local_ms + int64_t((board_us - anchor_board_us) / 1000);
}

void save(int64_t local_ms, uint64_t board_us) {
    std::string text = std::to_string(local_ms) + " " + std::to_string(host_now_ms()) + "\n";
    board_file_write_whole(board_config_data_path(kStateFile), text.data(), text.size());
    saved_board_us = board_us;
}

void power_on_locked() {
    uint64_t now_us = kernel_time_us();
    std::ifstream in(board_config_data_path(kStateFile));
    int64_t local_ms = 0, host_ms = 0;
    if (in >> local_ms >> host_ms) {
        int64_t off_ms = host_now_ms() - host_ms;
        // The host's clock went back while the device was off: the RTC did not.
        if (off_ms > 0) local_ms += off_ms;
    } else {
        local_ms = host_now_ms() + int64_t(kRtcFactoryOffsetMinutes) * 60 * 1000;
    }
    anchor_local_ms = local_ms;
    anchor_board_us = now_us;
    powered = true;
    save(local_ms, now_us);
}

// A board clock behind the anchor means the board started again (a new run in the same
// process): that is a power cycle too.
uint64_t board_now_locked() {
    uint64_t now_us = kernel_time_us();
    if (!powered || now_us < anchor_board_us) {
        power_on_locked();
        now_us = kernel_time_us();
    }
    return now_us;
}

}  // namespace

void rtc_power_on() {
    std::lock_guard<std::mutex> guard(lock);
    power_on_locked();
}

int64_t rtc_now_ms() {
    std::lock_guard<std::mutex> guard(lock);
    uint64_t now_us = board_now_locked();
    int64_t local_ms = local_ms_at(now_us);
    if (now_us - saved_board_us >= kSaveEveryUs) save(local_ms, now_us);
    return local_ms;
}

void rtc_set_seconds(int64_t seconds) {
    std::lock_guard<std::mutex> guard(lock);
    uint64_t now_us = board_now_locked();
    anchor_local_ms = seconds * 1000;
    anchor_board_us = now_us;
    save(anchor_local_ms, now_us);
}

void rtc_set_host_clock(int64_t (*now_ms)()) {
    std::lock_guard<std::mutex> guard(lock);
    host_clock = now_ms;
}

}  // namespace sim

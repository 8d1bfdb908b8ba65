/*
 * Pins are slots in a vector, numbered in the order they attach. Every drive() or release_all()
 * recomputes the level in settle(), and watchers are called only when that level actually changes.
 */
#include "net.h"

namespace sim {

int Net::attach() {
    pins_.push_back(Release);
    // The first pin sets the level from the pull, so a net built with pull_up false reads low from
    // then on.
    if (pins_.size() == 1) level_ = pull_up_;
    return int(pins_.size()) - 1;
}

void Net::drive(int pin, Drive drive) {
    // An unknown pin number is ignored.
    if (pin < 0 || size_t(pin) >= pins_.size()) return;
    pins_[size_t(pin)] = drive;
    settle();
}

int Net::watch(Watch watch) {
    watches_.push_back(std::move(watch));
    return int(watches_.size()) - 1;
}

void Net::unwatch(int id) {
    // The slot is nulled rather than erased, so the ids of later watchers stay valid.
    if (id >= 0 && size_t(id) < watches_.size()) watches_[size_t(id)] = nullptr;
}

void Net::release_all() {
    for (Drive& d : pins_) d = Release;
    settle();
}

void Net::settle() {
    bool low = false, high = false;
    for (Drive d : pins_) {
        low |= d == DriveLow;
        high |= d == DriveHigh;
    }
    // Any low driver wins over any high one; with no driver the pull decides.
    bool level = low ? false : high ? true : pull_up_;
    if (level == level_) return;
    level_ = level;
    // Copied: a watcher may add or remove watchers.
    std::vector<Watch> watches = watches_;
    for (const Watch& w : watches)
        if (w) w(level);
}

}  // namespace sim

// A board net: one copper trace between the pins of several chips, with a pull resistor. Each
// pin on it drives high, drives low or lets go (high impedance); a low driver wins (the nets
// here are open-drain or have a single push-pull driver), and with nobody driving the pull
// decides. Watchers hear every change of level at once, in the caller's context (a task in the
// HAL, an interrupt handler or a board-clock event): a chip model that must not run there
// defers the news to a board-clock event of its own.
#pragma once

#include <functional>
#include <vector>

namespace sim {

class Net {
   public:
    enum Drive { Release = 0, DriveLow = 1, DriveHigh = 2 };
    using Watch = std::function<void(bool level)>;

    explicit Net(bool pull_up = true) : pull_up_(pull_up) {}
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    // A pin on the net; returns its number for drive().
    int attach();
    void drive(int pin, Drive drive);
    bool level() const { return level_; }
    // Returns an id for unwatch.
    int watch(Watch watch);
    void unwatch(int id);
    // Back to power-on: every pin lets go, watchers stay.
    void release_all();

   private:
    void settle();

    bool pull_up_;
    bool level_ = true;
    std::vector<Drive> pins_;
    std::vector<Watch> watches_;
};

}  // namespace sim

/*
 * Carries out the device's power transitions on the host board, or records them when a test
 * catches them. One shared State behind a single mutex holds the catching switch and the kept
 * records. board_power_catch turns catching on or off, board_power_records copies the list out and
 * board_power_reset empties it. When nothing catches, an off transition writes a note to the
 * device-data folder and halts the kernel, and a reset writes a note and starts the same
 * executable again with the saved command line.
 */
#include "board_power.h"

#include <kernel/kernel.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "hal/board_config.h"
#include "hal/board_file.h"

namespace sim {

namespace {

struct State {
    std::mutex guard;
    bool catching = false;
    std::vector<PowerRecord> records;
};

// As a function-local static, the state is built on first use, whatever order the files' static
// objects are initialised in.
State& state() {
    static State s;
    return s;
}

// What the device-data folder keeps of it: the next start reads nothing from it; it is there
// for a person (and scripts/run) to see how the device last went off.
void note(const char* what) {
    std::string line = std::string(what) + "\n";
    board_file_write_whole(board_config_data_path("power_state"), line.data(), line.size());
}

// Replaces the process image with the same executable and arguments. stdout is flushed first
// because exec discards output still in the buffer, and a missing command line halts instead.
// execv returns only when it fails, which is fatal.
[[noreturn]] void restart() {
    fflush(stdout);
    const std::vector<std::string>& line = board_config_command_line();
    if (line.empty()) kernel_halt(0);
    std::vector<char*> args;
    // execv takes char*; the strings stay alive in the board configuration until exec replaces the
    // process.
    for (const std::string& a : line) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    kernel_fatal("reset: cannot start the firmware again");
}

}  // namespace

const char* power_transition_name(PowerTransition transition) {
    switch (transition) {
        case PowerTransition::ShipMode:
            return "ship mode";
        case PowerTransition::Shutdown:
            return "shutdown";
        case PowerTransition::SystemReset:
            return "system reset";
        case PowerTransition::CpuReset:
            return "processor reset";
        case PowerTransition::BootLoader:
            return "system boot loader";
    }
    return "unknown";
}

void board_power_transition(PowerTransition transition) {
    State& s = state();
    bool catching;
    {
        std::lock_guard<std::mutex> g(s.guard);
        catching = s.catching;
        if (catching) s.records.push_back({transition, kernel_time_us()});
    }
    if (catching) {
        // Power is gone for this code: it never runs again in this run.
        if (kernel_in_isr()) kernel_fatal("power transition caught in an interrupt");
        // The loop keeps this function from returning, as [[noreturn]] requires, even if a suspend
        // comes back.
        for (;;) kernel_task_suspend(nullptr);
    }
    switch (transition) {
        case PowerTransition::ShipMode:
        case PowerTransition::Shutdown:
            note(transition == PowerTransition::ShipMode ? "off: ship mode" : "off: shutdown");
            fflush(stdout);
            std::fprintf(stderr,
                         "plim-bar: the device is off (%s); start it again to power it on\n",
                         power_transition_name(transition));
            kernel_halt(0);
        case PowerTransition::BootLoader:
            note("reset: system boot loader asked for; none on this board, starting normally");
            restart();
        case PowerTransition::SystemReset:
        case PowerTransition::CpuReset:
            note("on");
            restart();
    }
    // Reached only for a value outside the enum, such as PowerTransition(5).
    kernel_fatal("no such power transition");
}

void board_power_catch(bool catching) {
    std::lock_guard<std::mutex> g(state().guard);
    state().catching = catching;
}

std::vector<PowerRecord> board_power_records() {
    std::lock_guard<std::mutex> g(state().guard);
    return state().records;
}

void board_power_reset() {
    std::lock_guard<std::mutex> g(state().guard);
    state().records.clear();
}

}  // namespace sim

// The device's power as the board sees it: the charger or the processor turns it off or resets
// it. On the host board "off" ends the process (the device-data folder keeps everything the
// device keeps) and a reset starts it again; a test that catches these instead gets a record
// of each, and the code that caused it stops where it stands, as a device that lost power.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class PowerTransition : uint8_t {
    ShipMode = 0,     // battery disconnected; the device comes back on a button or USB
    Shutdown = 1,     // battery disconnected; the device comes back on USB only
    SystemReset = 2,  // the charger cycled the system rail: everything starts again
    CpuReset = 3,     // the main processor reset itself
    BootLoader = 4,   // the main processor asked for its system boot loader
};

struct PowerRecord {
    PowerTransition transition = PowerTransition::ShipMode;
    uint64_t time_us = 0;
};

const char* power_transition_name(PowerTransition transition);

// Carries it out (never returns): on the host, off ends the process and a reset re-executes
// it; while caught, the record is kept and the calling thread stops for good.
[[noreturn]] void board_power_transition(PowerTransition transition);

void board_power_catch(bool catching);
std::vector<PowerRecord> board_power_records();
void board_power_reset();

}  // namespace sim

// The shell command "power": information, power-off, reboots, charging and USB PD.

#include <cli/cli_args.h>
#include <cli/cli_registry.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <vemi/core/record.h>
#include <vemi/core/vemi_kernel.h>
#include <vemi/core/vemi_string.h>

#include "power.h"

namespace {

// Time between power-off attempts while USB power is still present; between attempts the loop
// checks the pipe so the user can abort.
constexpr uint32_t kOffRetryMs = 1000;

// The format attribute lets the compiler check each call's arguments against its format string.
void property(const char* key, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints one "key: value" line with the key padded to 30 columns; the value is formatted into 64
// bytes first, so longer output is cut short by vsnprintf rather than written past the buffer.
void property(const char* key, const char* format, ...) {
    char value[64];
    va_list args;
    va_start(args, format);
    vsnprintf(value, sizeof value, format, args);
    va_end(args);
    printf("%-30s: %s\r\n", key, value);
}

// One bit of the two fault bytes in PowerInfo.debug.fault: reg indexes that array and bit counts
// from the least significant bit.
struct FaultBit {
    const char* name;
    uint8_t reg;  // 0 or 1
    uint8_t bit;
};

// Walked in order by info; for example {"VSYS_SHORT", 1, 7} reads bit 7 of fault[1].
const FaultBit kFaults[] = {
    {"IBAT_REG", 0, 7},   {"VBUS_OVP", 0, 6}, {"VBAT_OVP", 0, 5}, {"IBUS_OCP", 0, 4},
    {"IBAT_OCP", 0, 3},   {"CONV_OCP", 0, 2}, {"VAC2_OVP", 0, 1}, {"VAC1_OVP", 0, 0},
    {"VSYS_SHORT", 1, 7}, {"VSYS_OVP", 1, 6}, {"OTG_OVP", 1, 5},  {"OTG_UVP", 1, 4},
    {"THERM_SHUT", 1, 2},
};

// Every line printed comes from the one snapshot taken by power_get_info, so the values are
// consistent with each other.
void info(Power* power) {
    PowerInfo i;
    power_get_info(power, &i);
    // The charger reports a full battery as "done", which is not charging any more.
    property("state", "%s",
             i.is_full_charged ? "charged"
             : i.is_charging   ? "charging"
                               : "discharging");
    property("BAT.level", "%u%%", unsigned(i.charge));
    // The voltage fields are floats; the unsigned cast drops the fraction of a millivolt.
    property("BAT.voltage", "%u mV", unsigned(i.voltage_battery));
    property("BAT.current", "%d mA", int(i.current_battery));
    // This is the raw TS reading as a percentage of the charger's reference, not a temperature in
    // Celsius.
    property("BAT.NTC", "%.1f%%", double(i.temperature_battery));
    property("USB.voltage", "%u mV", unsigned(i.voltage_usb));
    property("USB.current", "%u mA", unsigned(i.current_usb));
    property("USB.current_limit", "%u mA", unsigned(i.charge_ilim_usb));
    property("charger.enabled", "%u", unsigned(i.charge_enabled));
    property("charger.current_limit", "%u mA", unsigned(i.charge_ilim_battery));
    property("charger.temperature", "%.1fC", double(i.temperature_charger));
    property("charger.status_raw", "%02X, %02X, %02X, %02X, %02X", i.debug.status[0],
             i.debug.status[1], i.debug.status[2], i.debug.status[3], i.debug.status[4]);
    property("charger.fault_raw", "%02X, %02X", i.debug.fault[0], i.debug.fault[1]);
    for (const FaultBit& f : kFaults) {
        char key[40];
        snprintf(key, sizeof key, "charger.fault.%s", f.name);
        // Shifts the chosen fault byte down and keeps one bit; for example fault[0] = 0x41 prints
        // VBUS_OVP and VAC1_OVP as 1 and the other fault[0] bits as 0.
        property(key, "%u", unsigned((i.debug.fault[f.reg] >> f.bit) & 1));
    }
}

// Prints the CC line and contract, then each capability; the loop stops at both cap_number and
// POWER_PD_CAPS_MAX, so a count larger than the array never indexes past caps.
void pd_info(Power* power) {
    PowerPdInfo p;
    power_get_pd_info(power, &p);
    printf("CC line: %u, default %u mA\r\n", unsigned(p.cc_line), unsigned(p.passive_mode_current));
    printf("Contract: %u mV %u mA (capability %u)\r\n", unsigned(p.voltage_set),
           unsigned(p.current_max), unsigned(p.cap_id));
    for (unsigned n = 0; n < p.cap_number && n < POWER_PD_CAPS_MAX; n++) {
        // A fixed capability has a single voltage, printed from voltage_max; a PPS one prints its
        // range.
        if (p.caps[n].is_fixed) {
            printf("[%u] fixed %u mV %u mA\r\n", unsigned(p.caps[n].pdo_id),
                   unsigned(p.caps[n].voltage_max), unsigned(p.caps[n].current_max));
        } else {
            printf("[%u] PPS %u-%u mV %u mA\r\n", unsigned(p.caps[n].pdo_id),
                   unsigned(p.caps[n].voltage_min), unsigned(p.caps[n].voltage_max),
                   unsigned(p.caps[n].current_max));
        }
    }
}

// The first attempt is silent. If it fails because USB power is present, the user is told to
// unplug it and the call is retried each second until it succeeds, the pipe breaks or Ctrl-C (ETX)
// is typed.
void off(PipeSide* pipe, Power* power) {
    if (power_off(power)) return;
    printf("Disconnect USB for shutdown\r\n");
    while (!power_off(power)) {
        if (cli_is_pipe_broken_or_is_etx_next_char(pipe)) return;
        vemi_delay_ms(kOffRetryMs);
    }
}

// Printed by power_cli for a missing or unknown subcommand and for any bad arguments.
void usage() {
    printf("Usage:\r\n");
    printf("power <cmd> <args>\r\n");
    printf("Cmd list:\r\n");
    printf("\tinfo\t - power information\r\n");
    printf("\toff\t - shutdown power\r\n");
    printf("\treboot\t - reboot\r\n");
    printf("\tboot\t - reboot to DFU bootloader\r\n");
    printf("\tch\t - charge on/off\r\n");
    printf("\tch_current\t - charge current limit\r\n");
    printf("\tpd_info\t - USB PD info\r\n");
    printf("\tpd_set\t - Request USB PD profile\r\n");
}

// True only when an integer is read, nothing follows it and it lies in [low, high] inclusive; "ch
// 2" fails the range and "ch 1 x" fails the trailing check.
bool number(VemiString* args, int low, int high, int* value) {
    return args_read_int_and_trim(args, value) && vemi_string_empty(args) && *value >= low &&
           *value <= high;
}

// A word naming a processor: "u5" the main one, "917" the co-processor.
bool target(VemiString* args, VemiString* word, bool allow_empty, bool* main_processor,
            bool* given) {
    *given = args_read_string_and_trim(args, word);
    // With no word the caller's allow_empty decides; "boot" passes false, so a bare "boot" is
    // rejected.
    if (!*given) return allow_empty;
    // Text after the processor word makes the whole command invalid.
    if (!vemi_string_empty(args)) return false;
    if (vemi_string_equal_str(word, "u5")) {
        *main_processor = true;
        return true;
    }
    if (vemi_string_equal_str(word, "917")) {
        *main_processor = false;
        return true;
    }
    return false;
}

// Returns false for an unknown subcommand or malformed arguments so the caller prints the usage;
// word is freed on every path.
bool run(PipeSide* pipe, Power* power, const VemiString* command, VemiString* args) {
    VemiString* word = vemi_string_alloc();
    bool ok = true;
    int value = 0;
    bool main_processor = true;
    bool given = false;
    // info, off and pd_info accept no arguments; "info x" falls through to the final else.
    if (vemi_string_equal_str(command, "info") && vemi_string_empty(args)) {
        info(power);
    } else if (vemi_string_equal_str(command, "off") && vemi_string_empty(args)) {
        off(pipe, power);
    } else if (vemi_string_equal_str(command, "reboot")) {
        given = args_read_string_and_trim(args, word);
        // ok is computed once, so trailing text after the word rejects every reboot form.
        ok = vemi_string_empty(args);
        // A bare "reboot" and "reboot sw" are the same normal reboot.
        if (ok && (!given || vemi_string_equal_str(word, "sw"))) {
            power_reboot(power, PowerRebootNormal);
        } else if (ok && vemi_string_equal_str(word, "hw")) {
            power_reboot(power, PowerRebootHardware);
        } else if (ok && vemi_string_equal_str(word, "u5")) {
            power_reboot(power, PowerRebootNormalU5);
        } else if (ok && vemi_string_equal_str(word, "917")) {
            power_reboot(power, PowerRebootNormal917);
        } else {
            ok = false;
        }
    } else if (vemi_string_equal_str(command, "boot")) {
        ok = target(args, word, false, &main_processor, &given);
        if (ok) power_reboot(power, main_processor ? PowerRebootDfuU5 : PowerRebootDfu917);
    } else if (vemi_string_equal_str(command, "ch")) {
        ok = number(args, 0, 1, &value);
        if (ok) power_charge_enable(power, value == 1);
    } else if (vemi_string_equal_str(command, "ch_current")) {
        // Zero is rejected here; the upper bound is the header's charge-current maximum.
        ok = number(args, 1, POWER_CHARGE_CURRENT_MAX_MA, &value);
        if (ok) power_set_charge_current(power, uint32_t(value));
    } else if (vemi_string_equal_str(command, "pd_info") && vemi_string_empty(args)) {
        pd_info(power);
    } else if (vemi_string_equal_str(command, "pd_set")) {
        // Only the range is checked here; whether the USB charger offers that voltage is decided
        // further on.
        ok = number(args, 1, 20000, &value);
        if (ok) power_set_pd_mode(power, uint32_t(value));
    } else {
        ok = false;
    }
    vemi_string_free(word);
    return ok;
}

}  // namespace

// An empty argument line prints the usage without opening the power record.
extern "C" void power_cli(PipeSide* pipe, VemiString* args, void* context) {
    (void)context;
    VemiString* command = vemi_string_alloc();
    bool ok = args_read_string_and_trim(args, command);
    if (ok) {
        // The record stays open only for the dispatch and is closed before usage is printed.
        auto* power = static_cast<Power*>(vemi_record_open(RECORD_POWER));
        ok = run(pipe, power, command, args);
        vemi_record_close(RECORD_POWER);
    }
    if (!ok) usage();
    vemi_string_free(command);
}

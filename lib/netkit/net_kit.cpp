/*
 * Defines the kit's one process-wide state and brings it to power-on both during static
 * initialization, through a file-scope object, and whenever net_kit_reset is called between boots.
 * power_on restores the interface table, clears the stack's counters, loopback listeners and log
 * limits, and advances the resolver generation. Also holds the rate limiter behind the refusal
 * logs.
 */
#include "net_kit.h"

#include <vemi/core/vemi_kernel.h>

#include <algorithm>

#include "net_kit_internal.h"

NetKitState net_kit;

namespace {

// The board's defaults before anything is set. The USB DHCP server's first lease is the
// computer on the cable.
void interfaces_at_power_on(NetKitState& kit) {
    kit.ifaces[NetIfaceLoopback] = {.iface = NetIfaceLoopback,
                                    .name = "lo",
                                    .address = {127, 0, 0, 1},
                                    .host_peer = {127, 0, 0, 1},
                                    .port_count = 0,
                                    .ports = {},
                                    .up = true,
                                    .dhcp = false,
                                    .netmask = {255, 0, 0, 0},
                                    .gateway = {},
                                    .hw_address = {}};
    kit.ifaces[NetIfaceUsb] = {.iface = NetIfaceUsb,
                               .name = "EX",
                               .address = {10, 0, 4, 20},
                               .host_peer = {10, 0, 4, 21},
                               .port_count = 2,
                               .ports = {{80, {127, 0, 0, 1}, 8080}, {23, {127, 0, 0, 1}, 2323}},
                               .up = true,
                               .dhcp = false,
                               .netmask = {255, 255, 255, 0},
                               .gateway = {},
                               .hw_address = {}};
    kit.ifaces[NetIfaceWifi] = {.iface = NetIfaceWifi,
                                .name = "wifi",
                                .address = {192, 168, 1, 20},
                                .host_peer = {192, 168, 1, 10},
                                .port_count = 0,
                                .ports = {},
                                .up = true,
                                .dhcp = false,
                                .netmask = {255, 255, 255, 0},
                                .gateway = {192, 168, 1, 1},
                                .hw_address = {}};
    // Each link restarts with no status callback, no DHCP server, the client stopped and no timer;
    // pointers from an earlier boot are overwritten, not released.
    std::fill(std::begin(kit.links), std::end(kit.links), NetIfaceLink{});
}

void power_on(NetKitState& kit) {
    // The core, the managers and their connections belonged to a kernel that is gone; their
    // objects went with it.
    kit.core = nullptr;
    interfaces_at_power_on(kit);
    std::fill(std::begin(kit.managers), std::end(kit.managers), nullptr);
    for (std::atomic<int>& used : kit.stack_in_use) used = 0;
    for (std::atomic<int>& used : kit.clients_in_use) used = 0;
    for (std::atomic<size_t>& held : kit.buffers_held) held = 0;
    kit.refused_out_of_connections = NetLogLimit{};
    kit.refused_too_many = NetLogLimit{};
    kit.refused_body = NetLogLimit{};
    std::fill(std::begin(kit.loopback), std::end(kit.loopback), NetLoopbackListener{});
    kit.next_loopback_port = kNetLoopbackFirstPort;
    // A resolver channel is remade when the generation it was made with is not the current one.
    uint32_t dns_generation = kit.dns.generation;
    // The settings are wiped but the counter continues from its old value, so a channel made
    // before the reset no longer matches.
    kit.dns = NetDnsSettings{};
    kit.dns.generation = dns_generation + 1;
}

// Its constructor runs power_on during static initialization; net_kit is defined earlier in this
// file, so it is initialized first.
struct AtPowerOn {
    AtPowerOn() { power_on(net_kit); }
} at_power_on;

}  // namespace

void net_kit_reset(void) {
    power_on(net_kit);
}

// Allows one log per 1000 ticks and counts the calls refused in between. Calls at 0, 200, 500 and
// 1000 give true (more 0), false, false, then true (more 2).
bool net_log_limit_allow(NetLogLimit* limit, uint32_t* more) {
    uint32_t now = vemi_get_tick();
    // The unsigned difference stays right when the tick counter wraps; *more is written only when
    // the call returns true.
    if (limit->logged_once && now - limit->last_ms < 1000) {
        limit->unlogged++;
        return false;
    }
    *more = limit->unlogged;
    limit->unlogged = 0;
    limit->last_ms = now;
    limit->logged_once = true;
    return true;
}

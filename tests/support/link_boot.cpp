/*
 * Brings the intercom link up for tests on a firmware thread, in this order. link_board_reset
 * clears the wiring, serial port and pins and puts a new co-processor model on them.
 * link_service_start starts IntercomSrv and opens its record. link_wait_up then polls through
 * wait_for until the link is in sync.
 */
#include "link_boot.h"

#include <vemi/core/record.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include "hal/board_config.h"
#include "hal/board_gpio.h"
#include "hal/board_serial.h"

std::unique_ptr<sim::NwpModel> link_board_reset() {
    sim::NwpWiring& wiring = sim::board_nwp_wiring();
    wiring.reset_state();
    board_serial_reset();
    board_gpio_reset();
    return std::make_unique<sim::NwpModel>(wiring, board_config_data_path("nwp"));
}

Intercom* link_service_start() {
    VemiThread* service = vemi_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
    vemi_thread_set_appid(service, "intercom");
    vemi_thread_start(service);
    return static_cast<Intercom*>(vemi_record_open(RECORD_INTERCOM));
}

bool link_wait_up(Intercom* intercom, uint32_t timeout_ms) {
    if (!wait_for([&] { return intercom_is_in_sync(intercom); }, timeout_ms)) return false;
    vemi_delay_ms(101);  // the service opens the transmit slot 100 ms after the handshake
    return true;
}

bool wait_for(const std::function<bool()>& cond, uint32_t timeout_ms) {
    uint32_t start = vemi_get_tick();
    while (!cond()) {
        // The subtraction is unsigned, so the elapsed count stays right even when the tick counter
        // wraps between start and now.
        if (vemi_get_tick() - start >= timeout_ms) return false;
        vemi_delay_tick(1);
    }
    return true;
}

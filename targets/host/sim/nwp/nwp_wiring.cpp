/*
 * Resets the line and every pin to idle; one static wiring serves the board.
 */
#include "nwp_wiring.h"

namespace sim {

void NwpWiring::reset_state() {
    uart.reset();
    request.release_all();
    reset.release_all();
    boot_mode.release_all();
}

NwpWiring& board_nwp_wiring() {
    static NwpWiring wiring;
    return wiring;
}

}  // namespace sim

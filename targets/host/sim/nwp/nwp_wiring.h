// The copper between the main processor and the network co-processor: the link's serial line
// with its flow-control pair, the shared request line, and the co-processor's reset and
// boot-mode inputs. The HAL drives the main processor's side (USART1, PA0, PA4, PC7); the
// co-processor model, when there is one, attaches to the other side.
#pragma once

#include "net.h"
#include "uart_line.h"

namespace sim {

struct NwpWiring {
    // a(): the main processor's USART1; b(): the co-processor's link UART.
    UartLine uart;
    // gpio_nwp_irq: open drain on both chips, pulled up on the board. The main processor
    // pulses it low to ask for a sync; the co-processor pulls it low to ask for a re-sync.
    Net request{true};
    // gpio_nwp_rst: active low, pulled up inside the co-processor.
    Net reset{true};
    // gpio_nwp_swo: sampled when reset is released; low starts the co-processor's boot loader.
    Net boot_mode{true};

    // Power-on state for a fresh kernel run: the line idle, every pin let go.
    void reset_state();
};

NwpWiring& board_nwp_wiring();

}  // namespace sim

// Host-board controls of the serial ports, for tests and benchmarks: back to the power-on state
// before a fresh kernel run, and a delay between a DMA transfer's end and its interrupt (as when
// a higher-priority interrupt or a masked section holds it back on the device).
#pragma once

#include <vemi_hal/vemi_hal_serial.h>

#include <cstdint>

void board_serial_reset();
void board_serial_set_irq_latency_us(VemiHalSerialId serial_id, uint32_t latency_us);

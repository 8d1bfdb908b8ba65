// Host-board control of the pins, for tests: every pin back to its power-on state (analog, no
// interrupt callbacks) before a fresh kernel run.
#pragma once

void board_gpio_reset();

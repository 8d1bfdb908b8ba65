// Host-board control of the device's RAM: the heap region is reserved on its first use, with
// this size (default 2 MiB, a large microcontroller's RAM); set it only before that.
#pragma once

#include <cstddef>

void board_memory_set_heap_size(size_t size_bytes);

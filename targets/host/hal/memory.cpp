/*
 * Hands out the host board's heap: region 0 is one block reserved on the first request and kept
 * for the process's life, with its size fixed beforehand by board_memory_set_heap_size. Other
 * indexes give null, and heap tracking is off.
 */
#include <kernel/kernel.h>
#include <vemi_hal/vemi_hal_memory.h>

#include <cstdlib>

#include "board_memory.h"

namespace {

size_t heap_size = 2 * 1024 * 1024;
VemiHalMemoryRegion heap_region = {nullptr, 0};

}  // namespace

extern "C" {

const VemiHalMemoryRegion* vemi_hal_memory_get_region(size_t index) {
    if (index != 0) return nullptr;
    if (!heap_region.start) {
        // The device's RAM: reserved once for the life of the process, never returned.
        heap_region.start = std::aligned_alloc(64, (heap_size + 63) & ~size_t(63));
        if (!heap_region.start) kernel_fatal("cannot reserve the heap region");
        heap_region.size_bytes = heap_size;
    }
    return &heap_region;
}

VemiHalMemoryHeapTrackMode vemi_hal_memory_get_heap_track_mode(void) {
    return VemiHalMemoryHeapTrackModeNone;
}

}  // extern "C"

void board_memory_set_heap_size(size_t size_bytes) {
    if (heap_region.start) kernel_fatal("heap size set after the heap's first use");
    heap_size = size_bytes;
}

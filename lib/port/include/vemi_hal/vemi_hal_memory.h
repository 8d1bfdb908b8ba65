/* The board's memory map as the firmware sees it: the heap region and the heap-track mode. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void* start;
    size_t size_bytes;
} VemiHalMemoryRegion;

typedef enum {
    VemiHalMemoryHeapTrackModeNone = 0,
    VemiHalMemoryHeapTrackModeMain = 1,
    VemiHalMemoryHeapTrackModeTree = 2,
    VemiHalMemoryHeapTrackModeAll = 3,
} VemiHalMemoryHeapTrackMode;

/* Region 0 is the heap. Returns NULL for a region the board does not have. */
const VemiHalMemoryRegion* vemi_hal_memory_get_region(size_t index);

VemiHalMemoryHeapTrackMode vemi_hal_memory_get_heap_track_mode(void);

#ifdef __cplusplus
}
#endif

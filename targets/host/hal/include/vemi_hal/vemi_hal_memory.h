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

/* Region 0 is the heap. Returns NULL for a region the board does not have. The host board
 * reserves the heap on first use, with the size chosen by vemi_hal_memory_set_heap_size. */
const VemiHalMemoryRegion* vemi_hal_memory_get_region(size_t index);

/* Heap size for the host board (default 2 MiB, a large microcontroller's RAM); only before the
 * heap's first use. */
void vemi_hal_memory_set_heap_size(size_t size_bytes);

VemiHalMemoryHeapTrackMode vemi_hal_memory_get_heap_track_mode(void);

#ifdef __cplusplus
}
#endif

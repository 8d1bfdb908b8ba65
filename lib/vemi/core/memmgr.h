/*
 * The firmware heap: one contiguous region with a first-fit, address-ordered free list. Every
 * block comes back zero-filled and is zeroed again when freed. A request of 0 bytes or an
 * exhausted heap stops the device; callers never see NULL.
 *
 * Firmware code reaches it through the C library names (malloc, free, calloc, realloc, strdup),
 * which firmware_libc.h maps onto the functions below for every firmware target.
 */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

void* memmgr_malloc(size_t size);
void memmgr_free(void* ptr);
void* memmgr_calloc(size_t count, size_t size);
void* memmgr_realloc(void* ptr, size_t size);
char* memmgr_strdup(const char* text);
char* memmgr_strndup(const char* text, size_t max);

size_t memmgr_get_free_heap(void);
size_t memmgr_get_total_heap(void);
size_t memmgr_get_minimum_free_heap(void);
size_t memmgr_heap_get_max_free_block(void);
/* One line "A %p S %lu\r\n" per free block, to the caller's standard output. */
void memmgr_heap_printf_free_blocks(void);

/* Long-lived allocations (service records and stacks). This board has no separate pool: they
 * come from the heap, and the pool figures are 0. */
void* memmgr_alloc_from_pool(size_t size);
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

/* Per-thread tracing of heap blocks; the id is the thread's kernel task. */
void memmgr_heap_enable_thread_trace(void* thread_id);
void memmgr_heap_disable_thread_trace(void* thread_id);
/* Bytes still held by blocks the thread allocated while traced; 0xFFFFFFFF if not traced. */
size_t memmgr_heap_get_thread_memory(void* thread_id);

#ifdef __cplusplus
}
#endif

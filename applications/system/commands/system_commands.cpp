// The system's diagnostic shell commands.

#include "system_commands.h"

#include <stdio.h>
#include <vemi/core/memmgr.h>

extern "C" {

// Ignores its pipe, arguments and context and prints through standard output, one figure per line,
// each a size_t from the memory manager.
void system_command_free(PipeSide* pipe, VemiString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
    printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
    printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
    printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
    printf("Pool free: %zu\r\n", memmgr_pool_get_free());
    printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

}  // extern "C"

/*
 * The system's diagnostic shell commands that belong to no service: rows of the build's command
 * table (applications.cpp), each printing through its thread's standard output (the shell's
 * pipe), lines ending in CR LF.
 */
#pragma once

#include <cli/cli_registry.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "free": the heap's free, total and least-ever-free sizes, its largest free block, and the
 * pool's figures (this device has no separate pool: they are 0). */
void system_command_free(PipeSide* pipe, VemiString* args, void* context);

#ifdef __cplusplus
}
#endif

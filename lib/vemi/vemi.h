/* Bring-up of the core runtime: before the scheduler, its start, and the Init thread's end. */
#pragma once

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Threads' reaper queue, the log and the records registry. Before the scheduler starts and
 * outside interrupts. */
void vemi_init(void);
/* Starts the scheduler; never returns ("Kernel is Dead" if the kernel ever gives up). */
VEMI_NORETURN void vemi_run(void);
/* The Init thread becomes the reaper of finished threads. */
VEMI_NORETURN void vemi_background(void);

#ifdef __cplusplus
}
#endif

/*
 * The host board's side of the kernel port: what only this board has besides the kernel API
 * (kernel/kernel.h). Runs that end, waits on the host, the board clock and the interrupt
 * controller, as the chip models, the HAL, the network port and the tests see them. Firmware
 * code does not include this.
 *
 * The board clock is the single source of time. Real mode follows the host's monotonic clock
 * (times a scale factor); virtual mode moves only while the CPU is idle, jumping straight to
 * the next deadline, so long waits are tested in no time and deterministically.
 */
#pragma once

#include <kernel/kernel.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Runs --------------------------------------------------------------------------------- */

/* On this board kernel_start returns: the calling host thread waits there until kernel_stop,
 * then every task is deleted and the value given to kernel_stop is returned; kernel_init then
 * prepares a fresh run (tests). kernel_halt ends the process with its status; with
 * PLIM_HALT_WAIT set in the environment the process stays halted so that a debugger can be
 * attached. */

/* Ends the run started by kernel_start (tests and host tools). Does not return to a task
 * caller. */
void kernel_stop(int result);

/* ---- Waiting on the host ------------------------------------------------------------------ */

/* Around a blocking host call (poll, a resolver, a long library call): the task gives up the
 * CPU while it waits and queues for it again afterwards. Counts as blocked. */
void kernel_host_wait_begin(void);
void kernel_host_wait_end(void);

/* ---- Host CPU ------------------------------------------------------------------------------ */

/* The device has one CPU, and by default the host threads of its tasks share one host CPU too:
 * a hand-over between tasks then stays on that CPU's run queue instead of waking a thread on
 * another CPU. The CPU is the one the first task's creator runs on (within the process's
 * allowed set), chosen afresh for each run. board_host_cpu_pin(false) leaves the task threads
 * free to run on any CPU (debugging, profiling); it holds for tasks created afterwards.
 * board_host_cpu tells the CPU of this run (-1: not pinned, or no task yet). */
void board_host_cpu_pin(bool pin);
int board_host_cpu(void);

/* ---- Board clock -------------------------------------------------------------------------- */

typedef enum {
    BoardClockReal = 0,
    BoardClockVirtual = 1,
} BoardClockMode;

/* Chooses the clock for the next kernel run: between kernel_init and kernel_start.
 * time_scale (real mode) makes board time run that many times faster than the host's;
 * start_tick is the tick counter's value at boot (to test wrap-around). */
void board_clock_configure(BoardClockMode mode, double time_scale, uint32_t start_tick);
BoardClockMode board_clock_mode(void);

/* A chip model's timed event: fn(context) runs at board time time_us on the CPU, outside any
 * interrupt, with no task code running; typically it changes model state and raises an
 * interrupt. Callable from any host thread. Returns an id for board_clock_cancel (never 0). */
typedef void (*BoardClockEvent)(void* context);
uint64_t board_clock_call_at(uint64_t time_us, BoardClockEvent fn, void* context);
bool board_clock_cancel(uint64_t id);

/* ---- Interrupt controller ----------------------------------------------------------------- */

/* Handlers run on the CPU ahead of tasks; a larger priority is served
 * first. Numbers are 0 .. BOARD_IRQ_COUNT-1. */
#define BOARD_IRQ_COUNT 128
typedef void (*BoardIrqHandler)(void* context);
void board_irq_attach(int irq, const char* name, uint32_t priority, BoardIrqHandler handler,
                      void* context);
void board_irq_detach(int irq);
/* Raises an interrupt request; callable from any host thread (a model's own thread too). */
void board_irq_raise(int irq);

/* A model whose host thread may raise interrupts or end host waits at any time registers as an
 * outside source. With none registered, a virtual-clock CPU that is idle with nothing left to
 * wait for is deadlocked: the kernel prints what every task waits on and halts. */
void board_external_source_add(void);
void board_external_source_remove(void);

#ifdef __cplusplus
}
#endif

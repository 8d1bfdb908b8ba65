/*
 * Starts the stack's core and blocks the boot hook on a one-count semaphore until the stack's
 * ready callback releases it, so "network" is created only once the stack runs.
 */
#include "network.h"

#include <netkit/net_core.h>
#include <vemi/core/check.h>
#include <vemi/core/record.h>
#include <vemi/core/semaphore.h>

namespace {

void stack_ready(void* context) {
    vemi_semaphore_release(static_cast<VemiSemaphore*>(context));
}

}  // namespace

extern "C" {

void network_on_system_start(void) {
    VemiSemaphore* ready = vemi_semaphore_alloc(1, 0);
    net_core_start(stack_ready, ready);
    vemi_check(vemi_semaphore_acquire(ready, VemiWaitForever) == VemiStatusOk);
    vemi_semaphore_free(ready);
    // The record holds NULL; opening it is only a wait.
    vemi_record_create(RECORD_NETWORK, nullptr);
}

void network_init_current_thread(Network* network) {
    (void)network;  // the record holds no object
    net_thread_init();
}

void network_deinit_current_thread(Network* network) {
    (void)network;
    net_thread_deinit();
}

}  // extern "C"

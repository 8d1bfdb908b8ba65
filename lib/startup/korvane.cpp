/*
 * Logs the running firmware's build record and the boot mode, then starts each row of
 * KORVANE_SERVICES as its own service thread, in table order. korvane_init runs these steps in
 * that sequence and logs completion once every thread has been started.
 */
#include "korvane.h"

#include <vemi/core/log.h>
#include <vemi/core/thread.h>
#include <vemi_hal/vemi_hal_nvm.h>
#include <vemi_hal/vemi_hal_version.h>
#include <version/version.h>

#define TAG "Korvane"

extern "C" {

void korvane_print_version(const char* target, const Version* version) {
    if (!version) {
        VEMI_LOG_I(TAG, "No build info for %s", target);
        return;
    }
    // The dirty flag adds " (dirty)" right after the branch number in the commit line.
    VEMI_LOG_I(
        TAG,
        "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit "
        "Branch:\t\t%s",
        target, version_get_version(version), version_get_builddate(version),
        version_get_githash(version), version_get_gitbranchnum(version),
        version_get_dirty_flag(version) ? " (dirty)" : "", version_get_gitbranch(version));
}

void korvane_init_services(void) {
    VEMI_LOG_I("SvcStartup", "Starting %d services", int(KORVANE_SERVICES_COUNT));
    // With a count of 0 no thread is created, and "Starting 0 services" is still logged.
    for (size_t i = 0; i < KORVANE_SERVICES_COUNT; i++) {
        const KorvaneInternalApplication& service = KORVANE_SERVICES[i];
        VEMI_LOG_D("SvcStartup", "Starting service %s", service.name);
        // Services run at Normal priority, above Init: each sets itself up until it first
        // blocks before the next one is created.
        VemiThread* thread = vemi_thread_alloc_service(service.name, uint32_t(service.stack_size),
                                                       service.app, nullptr);
        // The app id is set before the thread is started, so it is in place when the service's
        // entry runs.
        vemi_thread_set_appid(thread, service.appid);
        vemi_thread_start(thread);
    }
}

void korvane_init(void) {
    korvane_print_version("Firmware", vemi_hal_version_get_firmware_version());
    // The mode is logged as its number: 0 for normal, 1 for update.
    VEMI_LOG_I(TAG, "Boot mode %d", int(vemi_hal_nvm_get_boot_mode()));
    korvane_init_services();
    VEMI_LOG_I(TAG, "Startup complete");
}

}  // extern "C"

// Insomnia on the host board: the process never sleeps, so only the nesting count is kept, for
// the power figures and for tests to see that enters and exits pair.

#include <vemi/core/check.h>
#include <vemi_hal/vemi_hal_power_insomnia.h>

#include <atomic>

namespace {

std::atomic<uint32_t> insomnia_level{0};

}  // namespace

extern "C" {

void vemi_hal_power_insomnia_enter(void) {
    vemi_check(insomnia_level.fetch_add(1) != UINT32_MAX, "insomnia: too many enters");
}

void vemi_hal_power_insomnia_exit(void) {
    uint32_t level = insomnia_level.load();
    do {
        vemi_check(level > 0, "insomnia: exit without enter");
    } while (!insomnia_level.compare_exchange_weak(level, level - 1));
}

uint32_t vemi_hal_power_insomnia_level(void) {
    return insomnia_level.load();
}

}  // extern "C"

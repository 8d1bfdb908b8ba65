// Reset of the network co-processor through its reset and boot-mode lines.

#include <vemi/core/vemi_kernel.h>
#include <vemi_hal/vemi_hal_gpio.h>
#include <vemi_hal/vemi_hal_power.h>

extern "C" void vemi_hal_power_reset_nwp(bool to_dfu) {
    // Latches high first, so that neither line glitches low when it becomes an output.
    vemi_hal_gpio_write(&gpio_nwp_swo, true);
    vemi_hal_gpio_write(&gpio_nwp_rst, true);
    vemi_hal_gpio_init(&gpio_nwp_swo, VemiHalGpioModeOutputPushPull, VemiHalGpioPullNo,
                       VemiHalGpioSpeedLow);
    vemi_hal_gpio_init(&gpio_nwp_rst, VemiHalGpioModeOutputPushPull, VemiHalGpioPullNo,
                       VemiHalGpioSpeedLow);
    if (to_dfu) vemi_hal_gpio_write(&gpio_nwp_swo, false);
    vemi_hal_gpio_write(&gpio_nwp_rst, false);
    vemi_delay_ms(20);
    vemi_hal_gpio_write(&gpio_nwp_rst, true);
    // The co-processor samples the boot-mode line while it starts: hold it past the release.
    if (to_dfu) vemi_delay_ms(150);
    vemi_hal_gpio_init(&gpio_nwp_swo, VemiHalGpioModeAnalog, VemiHalGpioPullNo,
                       VemiHalGpioSpeedLow);
    vemi_hal_gpio_init(&gpio_nwp_rst, VemiHalGpioModeAnalog, VemiHalGpioPullNo,
                       VemiHalGpioSpeedLow);
}

/* General-purpose pins: modes, levels and edge interrupts (one interrupt line per pin number, as
 * on the device: two pins with the same number on different ports cannot both interrupt). */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemiHalGpioPortA = 0,
    VemiHalGpioPortB = 1,
    VemiHalGpioPortC = 2,
    VemiHalGpioPortD = 3,
    VemiHalGpioPortE = 4,
    VemiHalGpioPortF = 5,
    VemiHalGpioPortG = 6,
    VemiHalGpioPortH = 7,
} VemiHalGpioPort;

typedef struct {
    VemiHalGpioPort port;
    uint8_t pin; /* 0..15 */
} VemiHalGpioPin;

typedef enum {
    VemiHalGpioModeInput = 0,
    VemiHalGpioModeOutputPushPull = 1,
    VemiHalGpioModeOutputOpenDrain = 2,
    VemiHalGpioModeInterruptRise = 3,
    VemiHalGpioModeInterruptFall = 4,
    VemiHalGpioModeInterruptRiseFall = 5,
    VemiHalGpioModeAnalog = 6, /* high impedance, input buffer off */
} VemiHalGpioMode;

typedef enum {
    VemiHalGpioPullNo = 0,
    VemiHalGpioPullUp = 1,
    VemiHalGpioPullDown = 2,
} VemiHalGpioPull;

typedef enum {
    VemiHalGpioSpeedLow = 0,
    VemiHalGpioSpeedMedium = 1,
    VemiHalGpioSpeedHigh = 2,
    VemiHalGpioSpeedVeryHigh = 3,
} VemiHalGpioSpeed;

/* The network co-processor's lines. */
extern const VemiHalGpioPin gpio_nwp_irq; /* PA0: shared open-drain sync/request line */
extern const VemiHalGpioPin gpio_nwp_rst; /* PA4: co-processor reset, active low */
extern const VemiHalGpioPin gpio_nwp_swo; /* PC7: co-processor boot mode, low = boot loader */
/* The charger's interrupt: open drain, pulled up, pulsed low by the charger. */
extern const VemiHalGpioPin gpio_charger_int; /* PE13 */

void vemi_hal_gpio_init(const VemiHalGpioPin* gpio, VemiHalGpioMode mode, VemiHalGpioPull pull,
                        VemiHalGpioSpeed speed);
/* Sets the output latch; on an output pin the level follows. Open drain: true lets go. */
void vemi_hal_gpio_write(const VemiHalGpioPin* gpio, bool state);
bool vemi_hal_gpio_read(const VemiHalGpioPin* gpio);

/* Runs in the pin's interrupt on the edges its mode selects: must not block; may remove itself. */
typedef void (*VemiHalGpioIntCallback)(void* context);
void vemi_hal_gpio_add_int_callback(const VemiHalGpioPin* gpio, VemiHalGpioIntCallback callback,
                                    void* context);
/* From a thread or an interrupt; an edge already latched is then not reported. */
void vemi_hal_gpio_remove_int_callback(const VemiHalGpioPin* gpio);

#ifdef __cplusplus
}
#endif

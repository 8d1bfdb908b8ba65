/* Serial ports. The console (USART6) carries the log. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemiHalSerialIdUsart6 = 0,
    VemiHalSerialIdMax,
} VemiHalSerialId;

/* Sends the log to the serial port at that speed (the host board's console is the process's
 * standard output). */
void vemi_hal_serial_control_set_logging_config(VemiHalSerialId serial_id, uint32_t baud_rate);

#ifdef __cplusplus
}
#endif

/* Serial ports. The console (USART6) carries the log; USART1 is the intercom link to the network
 * co-processor, with RTS/CTS flow control and DMA in both directions. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemiHalSerialIdUsart6 = 0,
    VemiHalSerialIdUsart1 = 1,
    VemiHalSerialIdMax,
} VemiHalSerialId;

/* Sends the log to the serial port at that speed. */
void vemi_hal_serial_control_set_logging_config(VemiHalSerialId serial_id, uint32_t baud_rate);

/* ---- Ports with DMA and flow control ---- */

typedef struct VemiHalSerialHandle VemiHalSerialHandle;

typedef enum {
    VemiHalSerialHwFlowControlNone = 0,
    VemiHalSerialHwFlowControlRtsCts = 1,
} VemiHalSerialHwFlowControl;

/* What the port's interrupt reports to its callback. */
typedef enum {
    VemiHalSerialRxEventData = (1 << 0),     /* a receive DMA transfer got all its bytes */
    VemiHalSerialTxEventComplete = (1 << 1), /* a transmit DMA transfer has left the line */
} VemiHalSerialEvent;

/* Runs in the port's interrupt: must not block. */
typedef void (*VemiHalSerialCallback)(VemiHalSerialHandle* handle, VemiHalSerialEvent event,
                                      void* context);

/* The serial control layer hands each port to one owner at a time: NULL when the port is taken
 * or carries the console. */
VemiHalSerialHandle* vemi_hal_serial_control_acquire(VemiHalSerialId serial_id);
void vemi_hal_serial_control_release(VemiHalSerialHandle* handle);

/* 8 data bits, no parity, 1 stop bit; flow control off until set. */
void vemi_hal_serial_init(VemiHalSerialHandle* handle, uint32_t baud_rate);
void vemi_hal_serial_set_hw_flow_control(VemiHalSerialHandle* handle,
                                         VemiHalSerialHwFlowControl flow_control);
void vemi_hal_serial_set_callback(VemiHalSerialHandle* handle, VemiHalSerialCallback callback,
                                  void* context);

/* Transmits size bytes by DMA (data stays valid until VemiHalSerialTxEventComplete or an abort);
 * false if a transfer runs already. Under flow control the transfer waits while CTS says stop. */
bool vemi_hal_serial_dma_tx(VemiHalSerialHandle* handle, const uint8_t* data, size_t size);
/* Stops a transmit transfer; what has not left stays unsent. A completion that had already
 * happened may still be reported. */
void vemi_hal_serial_dma_tx_abort(VemiHalSerialHandle* handle);
/* Receives exactly size bytes into buffer, then reports VemiHalSerialRxEventData and stops.
 * Bytes already waiting in the receive FIFO are taken first. False if a transfer runs. */
bool vemi_hal_serial_dma_rx_start(VemiHalSerialHandle* handle, uint8_t* buffer, size_t size);
/* Stops a receive transfer; the bytes it got are dropped. A completion that had already
 * happened may still be reported. */
void vemi_hal_serial_dma_rx_stop(VemiHalSerialHandle* handle);
/* Empties the receive FIFO and drops transmit bytes that have not started. */
void vemi_hal_serial_clear(VemiHalSerialHandle* handle);

/* Polled transmission: waits (keeping the CPU) up to timeout_ms for room for each byte; false if
 * not every byte went in. */
bool vemi_hal_serial_tx(VemiHalSerialHandle* handle, const uint8_t* data, size_t size,
                        uint32_t timeout_ms);
/* Waits (keeping the CPU) up to timeout_ms until every byte has left the line. */
bool vemi_hal_serial_tx_wait_complete(VemiHalSerialHandle* handle, uint32_t timeout_ms);
/* Polled reception from the receive FIFO (while no receive transfer runs). */
bool vemi_hal_serial_rx_available(VemiHalSerialHandle* handle);
uint8_t vemi_hal_serial_rx(VemiHalSerialHandle* handle);

#ifdef __cplusplus
}
#endif

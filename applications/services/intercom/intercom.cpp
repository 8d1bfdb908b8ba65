#include "intercom.h"

#include <vemi/core/check.h>
#include <vemi/core/cpp_alloc.h>
#include <vemi/core/event_loop.h>
#include <vemi/core/log.h>
#include <vemi/core/mutex.h>
#include <vemi/core/record.h>
#include <vemi/core/semaphore.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>
#include <vemi_hal/vemi_hal_gpio.h>
#include <vemi_hal/vemi_hal_nvm.h>
#include <vemi_hal/vemi_hal_power.h>
#include <vemi_hal/vemi_hal_serial.h>

#include <atomic>

#include "intercom_frame.h"

#define TAG "IntercomSrv"

namespace {

constexpr uint32_t kLineBaud = 11250000;
constexpr uint32_t kTxTimeoutMs = 1000;
constexpr uint32_t kInitialSyncRetryMs = 500;
constexpr uint32_t kSyncStepMs = 1000;
constexpr uint32_t kLeaderSendTimeoutMs = 1000;
constexpr uint32_t kSyncSettleMs = 100;
constexpr uint32_t kErrorRepeatMs = 5000;
constexpr uint32_t kSyncPulseUs = 10;

typedef enum {
    IntercomCustomEventSyncRequested = (1 << 0),
    IntercomCustomEventFrameSent = (1 << 1),
    IntercomCustomEventDataAvailable = (1 << 2),
} IntercomCustomEvent;

typedef enum {
    IntercomThreadFlagFrameReceived = (1 << 0),
    IntercomThreadFlagSyncStarted = (1 << 1),
    IntercomThreadFlagSyncFinished = (1 << 2),
    IntercomThreadFlagAll = 0x7,
} IntercomThreadFlag;

typedef struct {
    uint8_t leader;
    uint32_t interval;
    bool repeat_leader;
} IntercomSyncSequence;

const IntercomSyncSequence intercom_sync_sequences[] = {
    {0x55, 5, true},
    {0xAA, 1, false},
};

typedef struct {
    IntercomRxCallback rx_callback;
    void* callback_context;
} IntercomChannelData;

// Who holds the transmit slot and where its frame is.
enum class TxState : uint8_t {
    Idle,      // the slot is free, or held by a sync
    Filling,   // a sender holds the slot and fills the frame
    Pending,   // the frame is ready, the service thread has yet to start it
    InFlight,  // the frame is on the line
};

}  // namespace

struct Intercom {
    VemiThread* rx_thread;
    VemiSemaphore* sync_semaphore;
    VemiEventLoop* event_loop;
    VemiSemaphore* tx_semaphore;
    VemiEventLoopTimer* tx_timer;
    VemiHalSerialHandle* serial;
    VemiPubSub* pubsub;
    bool is_initial_sync_done;
    std::atomic<bool> error_handling_disabled;
    std::atomic<bool> is_in_sync;
    IntercomChannelData channels[IntercomChannelMax];
    IntercomFrame tx_frame;
    IntercomFrame rx_frame;

    // Held by the receive thread around a callback, so that changing a channel's callback
    // waits for a call in progress.
    VemiMutex* dispatch_mutex;
    std::atomic<TxState> tx_state;
    VemiThreadId rx_thread_id;
    bool rx_syncing;  // receive thread: the line belongs to the sync procedure
};

namespace {

void intercom_publish_sync_state_change(Intercom* intercom, bool is_in_sync) {
    if (!is_in_sync && !intercom->is_in_sync) return;
    IntercomEvent event = {};
    event.type = IntercomEventTypeSyncStateChanged;
    event.is_in_sync = is_in_sync;
    vemi_pubsub_publish(intercom->pubsub, &event);
    intercom->is_in_sync = is_in_sync;
}

void intercom_dump_frame(const IntercomFrame* frame) {
    char text[48];
    snprintf(text, sizeof text, "chan : %hhu\r\nsize : %hu\r\ndata : \r\n", frame->channel,
             uint16_t(frame->data_size));
    vemi_log_puts(text);
    for (size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE; i++) {
        if (i > 0 && i % 32 == 0) vemi_log_puts("\r\n");
        snprintf(text, sizeof text, "%02X ", frame->data[i]);
        vemi_log_puts(text);
    }
    snprintf(text, sizeof text, "\r\ncheck: 0x%04X", unsigned(frame->check));
    vemi_log_puts(text);
}

// With error handling on, an error ends the link for good: the calling thread stays here and
// repeats the error for the supervisor, which tells the user.
void intercom_error_handler(Intercom* intercom, IntercomError error) {
    if (intercom->error_handling_disabled) {
        VEMI_LOG_E(TAG, "Intercom error in disabled state: %d", int(error));
        return;
    }
    const char* message;
    switch (error) {
        case IntercomErrorSync:
            message = "Externally requested sync failed";
            break;
        case IntercomErrorFraming:
            intercom_dump_frame(&intercom->rx_frame);
            message = "Corrupted frame received";
            break;
        case IntercomErrorTransmit:
            message = "Other side has died";
            break;
        default:
            message = "Unknown error";
            break;
    }
    intercom_publish_sync_state_change(intercom, false);
    for (;;) {
        IntercomEvent event = {};
        event.type = IntercomEventTypeError;
        event.message = message;
        vemi_pubsub_publish(intercom->pubsub, &event);
        VEMI_LOG_E(TAG, "%s", message);
        vemi_delay_ms(kErrorRepeatMs);
    }
}

// ---- sync ----

void intercom_sync_request(void) {
    vemi_hal_gpio_init(&gpio_nwp_irq, VemiHalGpioModeOutputOpenDrain, VemiHalGpioPullNo,
                       VemiHalGpioSpeedLow);
    vemi_hal_gpio_write(&gpio_nwp_irq, false);
    vemi_delay_us(kSyncPulseUs);
    vemi_hal_gpio_write(&gpio_nwp_irq, true);
    vemi_hal_gpio_init(&gpio_nwp_irq, VemiHalGpioModeInput, VemiHalGpioPullNo, VemiHalGpioSpeedLow);
}

void intercom_gpio_irq_callback(void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    // One request per sync: the next sync arms the line again.
    vemi_hal_gpio_remove_int_callback(&gpio_nwp_irq);
    vemi_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventSyncRequested);
}

void intercom_arm_sync_request(Intercom* intercom) {
    vemi_hal_gpio_init(&gpio_nwp_irq, VemiHalGpioModeInterruptFall, VemiHalGpioPullNo,
                       VemiHalGpioSpeedLow);
    vemi_hal_gpio_add_int_callback(&gpio_nwp_irq, intercom_gpio_irq_callback, intercom);
}

bool intercom_sync_serial(Intercom* intercom) {
    // Bytes left over from before (a cut frame, an old echo) must not pass for an answer.
    vemi_hal_serial_clear(intercom->serial);
    for (const IntercomSyncSequence& step : intercom_sync_sequences) {
        uint32_t start = vemi_get_tick();
        bool first_round = true;
        for (;;) {
            if (step.repeat_leader || first_round) {
                if (!vemi_hal_serial_tx(intercom->serial, &step.leader, 1, kLeaderSendTimeoutMs) ||
                    !vemi_hal_serial_tx_wait_complete(intercom->serial, kLeaderSendTimeoutMs)) {
                    return false;
                }
                first_round = false;
            }
            if (vemi_hal_serial_rx_available(intercom->serial) &&
                vemi_hal_serial_rx(intercom->serial) == step.leader) {
                break;
            }
            if (vemi_get_tick() - start >= kSyncStepMs) return false;
            vemi_delay_ms(step.interval);
        }
    }
    return true;
}

bool intercom_try_sync(Intercom* intercom) {
    // The sync needs the line to itself: no frame may start meanwhile. Before the first sync
    // the slot has never been free; after it, a frame may still hold it.
    bool slot_held_by_sync = vemi_semaphore_acquire(intercom->tx_semaphore, 0) == VemiStatusOk;
    if (!slot_held_by_sync) {
        if (!intercom->is_initial_sync_done) {
            slot_held_by_sync = true;
        } else if (intercom->tx_state == TxState::InFlight) {
            // The co-processor starts over and drops what it was receiving: so does this end.
            vemi_hal_serial_dma_tx_abort(intercom->serial);
            vemi_event_loop_timer_stop(intercom->tx_timer);
            intercom->tx_state = TxState::Idle;
            slot_held_by_sync = true;
            VEMI_LOG_W(TAG, "Frame in transmission dropped by the sync");
        }
        // Otherwise a sender's frame waits in the buffer: it goes out after the sync and frees
        // the slot when sent.
    }

    vemi_thread_flags_set(intercom->rx_thread_id, IntercomThreadFlagSyncStarted);
    vemi_check(vemi_semaphore_acquire(intercom->sync_semaphore, VemiWaitForever) == VemiStatusOk);

    bool ok = intercom_sync_serial(intercom);
    if (ok) {
        intercom_arm_sync_request(intercom);
        vemi_hal_serial_clear(intercom->serial);
        intercom_publish_sync_state_change(intercom, true);
        intercom->is_initial_sync_done = true;
        vemi_delay_ms(kSyncSettleMs);
        if (slot_held_by_sync) vemi_semaphore_release(intercom->tx_semaphore);
    } else if (intercom->is_initial_sync_done) {
        if (intercom->error_handling_disabled) {
            // The link is expected to come back (the co-processor is being updated): leave it
            // ready for the co-processor's next request instead of locked.
            intercom_publish_sync_state_change(intercom, false);
            intercom_arm_sync_request(intercom);
            if (slot_held_by_sync) vemi_semaphore_release(intercom->tx_semaphore);
        }
        intercom_error_handler(intercom, IntercomErrorSync);
    }

    vemi_thread_flags_set(intercom->rx_thread_id, IntercomThreadFlagSyncFinished);
    vemi_check(vemi_semaphore_acquire(intercom->sync_semaphore, VemiWaitForever) == VemiStatusOk);
    return ok;
}

// ---- transmit (service thread) ----

void intercom_on_frame_sent(Intercom* intercom) {
    // A report may come late for a frame a sync has dropped: only a frame on the line counts.
    if (intercom->tx_state != TxState::InFlight) return;
    vemi_event_loop_timer_stop(intercom->tx_timer);
    intercom->tx_state = TxState::Idle;
    vemi_semaphore_release(intercom->tx_semaphore);
}

void intercom_on_data_available(Intercom* intercom) {
    if (intercom->tx_state != TxState::Pending) return;
    intercom->tx_state = TxState::InFlight;
    vemi_event_loop_timer_start(intercom->tx_timer, kTxTimeoutMs);
    vemi_check(vemi_hal_serial_dma_tx(intercom->serial,
                                      reinterpret_cast<const uint8_t*>(&intercom->tx_frame),
                                      INTERCOM_FRAME_SIZE));
}

void intercom_tx_timeout(void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    if (intercom->tx_state != TxState::InFlight) return;
    intercom_error_handler(intercom, IntercomErrorTransmit);
}

void intercom_custom_event_callback(uint32_t events, void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    // A frame that has finished must give the slot back before a sync looks at it.
    if (events & IntercomCustomEventFrameSent) intercom_on_frame_sent(intercom);
    if (events & IntercomCustomEventSyncRequested) {
        VEMI_LOG_D(TAG, "Sync requested by the co-processor");
        intercom_try_sync(intercom);
    }
    if (events & IntercomCustomEventDataAvailable) intercom_on_data_available(intercom);
}

void intercom_serial_callback(VemiHalSerialHandle*, VemiHalSerialEvent event, void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    if (event == VemiHalSerialRxEventData) {
        vemi_thread_flags_set(intercom->rx_thread_id, IntercomThreadFlagFrameReceived);
    } else if (event == VemiHalSerialTxEventComplete) {
        vemi_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventFrameSent);
    }
}

// ---- receive (receive thread) ----

void intercom_process_frame(Intercom* intercom) {
    const IntercomFrame* frame = &intercom->rx_frame;
    if (intercom_frame_check(frame) != IntercomFrameStatusValid) {
        if (intercom->rx_syncing) {
            // A transfer that ended as the sync began: the sync realigns the frames anyway.
            VEMI_LOG_D(TAG, "Partial frame dropped by the sync");
            return;
        }
        intercom_error_handler(intercom, IntercomErrorFraming);
        return;
    }
    if (frame->channel >= IntercomChannelMax) {
        VEMI_LOG_D(TAG, "Frame on channel %u dropped: no such channel", unsigned(frame->channel));
        return;
    }
    vemi_check(vemi_mutex_acquire(intercom->dispatch_mutex, VemiWaitForever) == VemiStatusOk);
    const IntercomChannelData& channel = intercom->channels[frame->channel];
    if (channel.rx_callback)
        channel.rx_callback(frame->data, frame->data_size, channel.callback_context);
    vemi_mutex_release(intercom->dispatch_mutex);
}

void intercom_start_rx(Intercom* intercom) {
    vemi_check(vemi_hal_serial_dma_rx_start(
        intercom->serial, reinterpret_cast<uint8_t*>(&intercom->rx_frame), INTERCOM_FRAME_SIZE));
}

int32_t intercom_rx_thread(void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    for (;;) {
        uint32_t flags =
            vemi_thread_flags_wait(IntercomThreadFlagAll, VemiFlagWaitAny, VemiWaitForever);
        if (flags & IntercomThreadFlagFrameReceived) {
            intercom_process_frame(intercom);
            // While the sync owns the line (or is about to take it) reception stays off: a
            // transfer started now would swallow the handshake.
            if (!intercom->rx_syncing && !(flags & IntercomThreadFlagSyncStarted))
                intercom_start_rx(intercom);
        }
        if (flags & IntercomThreadFlagSyncStarted) {
            vemi_hal_serial_dma_rx_stop(intercom->serial);
            intercom->rx_syncing = true;
            vemi_semaphore_release(intercom->sync_semaphore);
        }
        if (flags & IntercomThreadFlagSyncFinished) {
            intercom->rx_syncing = false;
            intercom_start_rx(intercom);
            vemi_semaphore_release(intercom->sync_semaphore);
        }
    }
}

Intercom* intercom_alloc(void) {
    Intercom* intercom = vemi_new<Intercom>();
    intercom->rx_thread =
        vemi_thread_alloc_service("IntercomRxSrv", 2048, intercom_rx_thread, intercom);
    intercom->sync_semaphore = vemi_semaphore_alloc(1, 0);
    intercom->event_loop = vemi_event_loop_alloc();
    intercom->tx_semaphore = vemi_semaphore_alloc(1, 0);
    intercom->tx_timer = vemi_event_loop_timer_alloc(intercom->event_loop, intercom_tx_timeout,
                                                     VemiEventLoopTimerTypeOnce, intercom);
    intercom->serial = vemi_hal_serial_control_acquire(VemiHalSerialIdUsart1);
    vemi_check(intercom->serial, "The intercom serial port is taken");
    intercom->pubsub = vemi_pubsub_alloc();
    intercom->dispatch_mutex = vemi_mutex_alloc(VemiMutexTypeNormal);
    intercom->error_handling_disabled = false;
    vemi_event_loop_set_custom_event_callback(intercom->event_loop, intercom_custom_event_callback,
                                              intercom);
    vemi_hal_serial_init(intercom->serial, kLineBaud);
    vemi_hal_serial_set_hw_flow_control(intercom->serial, VemiHalSerialHwFlowControlRtsCts);
    vemi_hal_serial_set_callback(intercom->serial, intercom_serial_callback, intercom);
    vemi_thread_start(intercom->rx_thread);
    intercom->rx_thread_id = vemi_thread_get_id(intercom->rx_thread);
    return intercom;
}

}  // namespace

extern "C" {

int32_t intercom_srv(void* context) {
    (void)context;
    if (vemi_hal_nvm_is_flag_set(VemiHalNvmFlagDebug)) {
        vemi_hal_power_reset_nwp(false);
        VEMI_LOG_I(TAG, "917 was reset");
    }
    Intercom* intercom = intercom_alloc();
    // Senders may open the record now: they wait on the transmit slot until the link is up.
    vemi_record_create(RECORD_INTERCOM, intercom);

    for (;;) {
        intercom_sync_request();
        if (intercom_try_sync(intercom)) break;
        VEMI_LOG_E(TAG, "Initial sync failed, retrying in %ld ms", long(kInitialSyncRetryMs));
        vemi_delay_ms(kInitialSyncRetryMs);
    }

    vemi_event_loop_run(intercom->event_loop);
    vemi_crash("IntercomSrv event loop returned");
}

void intercom_set_rx_callback(Intercom* instance, IntercomChannel channel,
                              IntercomRxCallback callback, void* context) {
    vemi_check(instance);
    vemi_check(unsigned(channel) < IntercomChannelMax);
    // From a callback itself the receive thread already holds the dispatch.
    bool on_rx_thread = vemi_thread_get_current_id() == instance->rx_thread_id;
    if (!on_rx_thread)
        vemi_check(vemi_mutex_acquire(instance->dispatch_mutex, VemiWaitForever) == VemiStatusOk);
    instance->channels[channel].rx_callback = callback;
    instance->channels[channel].callback_context = context;
    if (!on_rx_thread) vemi_mutex_release(instance->dispatch_mutex);
}

size_t intercom_tx(Intercom* instance, IntercomChannel channel, const uint8_t* data,
                   size_t data_size, uint32_t timeout) {
    vemi_check(instance);
    vemi_check(data && data_size > 0);
    vemi_check(unsigned(channel) < IntercomChannelMax);
    uint32_t start = vemi_get_tick();
    size_t sent = 0;
    while (sent < data_size) {
        uint32_t wait = VemiWaitForever;
        if (timeout != VemiWaitForever) {
            uint32_t spent = vemi_get_tick() - start;
            if (spent >= timeout && sent > 0) break;
            wait = spent >= timeout ? 0 : timeout - spent;
        }
        if (vemi_semaphore_acquire(instance->tx_semaphore, wait) != VemiStatusOk) break;
        instance->tx_state = TxState::Filling;
        size_t chunk = data_size - sent;
        if (chunk > INTERCOM_FRAME_DATA_SIZE) chunk = INTERCOM_FRAME_DATA_SIZE;
        intercom_frame_fill(&instance->tx_frame, uint8_t(channel), data + sent, chunk);
        instance->tx_state = TxState::Pending;
        vemi_event_loop_set_custom_event(instance->event_loop, IntercomCustomEventDataAvailable);
        sent += chunk;
    }
    return sent;
}

VemiPubSub* intercom_get_pubsub(Intercom* instance) {
    vemi_check(instance);
    return instance->pubsub;
}

bool intercom_is_in_sync(Intercom* instance) {
    vemi_check(instance);
    return instance->is_in_sync;
}

void intercom_error_handling_disable(Intercom* instance) {
    vemi_check(instance);
    instance->error_handling_disabled = true;
}

void intercom_error_handling_enable(Intercom* instance) {
    vemi_check(instance);
    instance->error_handling_disabled = false;
}

}  // extern "C"

// The input service's insides: the co-processor's report, the per-key state and the service
// object. Not for other services.
#pragma once

#include <intercom/intercom.h>
#include <vemi/core/api_lock.h>
#include <vemi/core/event_loop.h>
#include <vemi/core/message_queue.h>
#include <vemi/core/thread.h>

#include <atomic>

#include "input.h"

#define INPUT_TAG "Input"

// The co-processor's report on channel 0: exactly 4 bytes.
typedef enum {
    InputDeviceButton = 0,
    InputDeviceSwitch = 1,
    InputDeviceEncoder = 2,
} InputDevice;

typedef enum {
    InputButtonOk = 0,
    InputButtonBack = 1,
    InputButtonStart = 2,
} InputButton;

typedef enum {
    InputActionPress = 0,
    InputActionRelease = 1,
} InputAction;

typedef struct __attribute__((packed)) {
    uint8_t device; /* InputDevice */
    uint8_t filler;
    union {
        struct {
            uint8_t button; /* InputButton */
            uint8_t action; /* InputAction */
        } button;
        uint8_t switch_position;  /* InputSwitchPosition */
        uint8_t encoder_delta[2]; /* signed 16-bit, little-endian */
    } data;
} InputCommonEvent;

static_assert(sizeof(InputCommonEvent) == 4, "reports are 4 bytes on the wire");

typedef enum {
    InputRequestTypeGetAbsState = 0,
} InputRequestType;

typedef struct {
    InputRequestType type;
    InputAbsoluteState* state;
    VemiApiLock lock;
} InputRequest;

struct Input;

typedef struct {
    Input* input;
    VemiEventLoopTimer* press_timer;
    uint32_t sequence_number;
    InputKey key;
    uint32_t press_counter;
} InputPinState;

// A key's press is custom event bit key, its release bit key + InputKeyMAX.
#define INPUT_RELEASE_BIT_OFFSET InputKeyMAX
// No switch key pressed yet.
#define INPUT_NO_SWITCH_KEY 0xFF

struct Input {
    VemiThreadId thread;
    VemiEventLoop* loop;
    VemiPubSub* event_pubsub;
    VemiMessageQueue* requests;
    Intercom* intercom;
    InputPinState pins[InputKeyMAX];
    uint32_t sequence_counter;
    InputAbsoluteState state;
    // The switch key whose press was posted last: merged switch presses end on it.
    std::atomic<uint8_t> latest_switch_key;
};

/*
 * The input service: the device's controls (three buttons, the five-position mode switch and
 * the encoder, all wired to the network co-processor) as key events. Reports from the
 * co-processor and injected presses become press, release, short, long and repeat events on
 * the pubsub "input_events"; the service also keeps where the buttons and the switch stand.
 *
 * Thread "InputSrv", records "input" (the service) and "input_events" (its event channel).
 * Subscribers are called on the service thread and must not block.
 */
#pragma once

#include <stdint.h>
#include <vemi/core/pubsub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_INPUT "input"
#define RECORD_INPUT_EVENTS "input_events"

/* How long a key must be held to be long, and the interval of its repeats after that. */
#define INPUT_LONG_PRESS_TICKS 2
#define INPUT_PRESS_TICK_MS 150

/* One byte; the values index tables and travel in events. */
typedef enum {
    InputKeyUp = 0,        /* encoder turned forward */
    InputKeyDown = 1,      /* encoder turned backward */
    InputKeyRight = 2,     /* injected only */
    InputKeyLeft = 3,      /* injected only */
    InputKeyOk = 4,        /* button Ok */
    InputKeyBack = 5,      /* button Back */
    InputKeyStart = 6,     /* button Start */
    InputKeyPlim = 7,      /* switch moved to Plim */
    InputKeyCustom = 8,    /* switch moved to Status */
    InputKeyOff = 9,       /* switch moved to Off */
    InputKeyApps = 10,     /* switch moved to Apps */
    InputKeySettings = 11, /* switch moved to Settings */
    InputKeyMAX = 12,
} InputKey;

typedef enum {
    InputTypePress = 0,
    InputTypeRelease = 1,
    InputTypeShort = 2,
    InputTypeLong = 3,
    InputTypeRepeat = 4,
    InputTypeMAX = 5,
} InputType;

/* Every event of one press (press, long, repeats, short, release) carries its sequence number;
 * each press takes the next value of one counter shared by all keys. */
typedef struct {
    uint8_t key;  /* InputKey */
    uint8_t type; /* InputType */
    uint8_t sequence_source;
    uint32_t sequence_number;
} InputEvent;

typedef enum {
    InputButtonMaskOk = 1,
    InputButtonMaskBack = 2,
    InputButtonMaskStart = 4,
} InputButtonMask;

typedef enum {
    InputSwitchPositionPlim = 0,
    InputSwitchPositionStatus = 1,
    InputSwitchPositionOff = 2,
    InputSwitchPositionApps = 3,
    InputSwitchPositionSettings = 4,
} InputSwitchPosition;

typedef struct {
    uint8_t buttons;         /* InputButtonMask bits */
    uint8_t switch_position; /* InputSwitchPosition */
} InputAbsoluteState;

typedef struct Input Input;

/* The service thread ("InputSrv"); never returns. */
int32_t input_srv(void* context);

/* From any thread or interrupt: a press or release of the key (only raise event bits; a press
 * and a release raised before the service thread runs are handled press first). */
void input_key_press(Input* input, InputKey key);
void input_key_release(Input* input, InputKey key);
/* Press and release together: Press, Short, Release. */
void input_key_toggle(Input* input, InputKey key);

/* Where the buttons and the switch stand; waits for the service thread (not from it, nor from
 * an interrupt). */
InputAbsoluteState input_get_absolute_state(Input* input);

/* "InputKeyUp" ... "InputKeySettings", "InputTypePress" ... "InputTypeRepeat"; a value out of
 * range gives the name of value 0. */
const char* input_get_key_name(InputKey key);
const char* input_get_type_name(InputType type);

typedef struct PipeSide PipeSide;
typedef struct VemiString VemiString;
/* The shell command "input": "dump" prints every event until Ctrl+C, "send <key> <type>"
 * publishes one event on "input_events" and changes nothing else. */
void input_cli(PipeSide* pipe, VemiString* args, void* context);

#ifdef __cplusplus
}
#endif

// The input service thread: event bits from reports and injections become key events, timed
// on the service's event loop.

#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/record.h>
#include <vemi/core/vemi_kernel.h>

#include "input_i.h"

namespace {

// Indexed by InputKey value, so the order must follow the enum; the button and switch mappings
// below rely on Ok, Back, Start and Plim through Settings being consecutive.
const char* const kKeyNames[InputKeyMAX] = {
    "InputKeyUp",     "InputKeyDown", "InputKeyRight", "InputKeyLeft",
    "InputKeyOk",     "InputKeyBack", "InputKeyStart", "InputKeyPlim",
    "InputKeyCustom", "InputKeyOff",  "InputKeyApps",  "InputKeySettings",
};

const char* const kTypeNames[InputTypeMAX] = {
    "InputTypePress", "InputTypeRelease", "InputTypeShort", "InputTypeLong", "InputTypeRepeat",
};

// Report buttons 0 to 2 map to Ok, Back and Start; switch positions 0 to 4 map to Plim through
// Settings.
constexpr uint8_t kButtonCount = 3;
constexpr uint8_t kSwitchPositions = 5;

bool is_switch_key(InputKey key) {
    return key >= InputKeyPlim && key <= InputKeySettings;
}

void publish(Input* input, InputKey key, InputType type, uint32_t sequence) {
    InputEvent event{uint8_t(key), uint8_t(type), 0, sequence};
    vemi_pubsub_publish(input->event_pubsub, &event);
}

void update_state(Input* input, InputKey key, bool pressed) {
    // buttons holds bit 0 for Ok, 1 for Back and 2 for Start, e.g. Back sets 0b010;
    // switch_position changes only on press, e.g. Apps gives 3.
    if (key >= InputKeyOk && key <= InputKeyStart) {
        uint8_t mask = uint8_t(1u << (key - InputKeyOk));
        if (pressed) {
            input->state.buttons |= mask;
        } else {
            input->state.buttons &= uint8_t(~mask);
        }
    } else if (pressed && is_switch_key(key)) {
        input->state.switch_position = uint8_t(key - InputKeyPlim);
    }
}

void on_press(Input* input, InputPinState& pin) {
    // The counter is shared by all keys, so each press gets its own number, carried by every event
    // of that press up to its Release.
    pin.sequence_number = ++input->sequence_counter;
    vemi_event_loop_timer_start(pin.press_timer, INPUT_PRESS_TICK_MS);
    update_state(input, pin.key, true);
    publish(input, pin.key, InputTypePress, pin.sequence_number);
}

void on_release(Input* input, InputPinState& pin) {
    vemi_event_loop_timer_stop(pin.press_timer);
    // Short only when released before the long-press threshold, and always before Release.
    if (pin.press_counter < INPUT_LONG_PRESS_TICKS)
        publish(input, pin.key, InputTypeShort, pin.sequence_number);
    pin.press_counter = 0;
    update_state(input, pin.key, false);
    publish(input, pin.key, InputTypeRelease, pin.sequence_number);
}

void on_press_tick(void* context) {
    auto* pin = static_cast<InputPinState*>(context);
    pin->press_counter++;
    // Long fires once at the threshold; every later tick pulls the counter back to it and sends
    // Repeat, so it never grows past the threshold.
    if (pin->press_counter == INPUT_LONG_PRESS_TICKS) {
        publish(pin->input, pin->key, InputTypeLong, pin->sequence_number);
    } else if (pin->press_counter > INPUT_LONG_PRESS_TICKS) {
        pin->press_counter = INPUT_LONG_PRESS_TICKS;
        publish(pin->input, pin->key, InputTypeRepeat, pin->sequence_number);
    }
}

void handle_key(Input* input, uint32_t events, uint8_t key) {
    InputPinState& pin = input->pins[key];
    if (events & (1u << key)) on_press(input, pin);
    // Press is handled before release, so a toggle (both bits) yields Press, Short and Release in
    // one pass.
    if (events & (1u << (key + INPUT_RELEASE_BIT_OFFSET))) on_release(input, pin);
}

// Keys in order, except that the switch key pressed last comes last: the switch ends where the
// co-processor said last, whatever the order of the positions it passed.
void on_events(uint32_t events, void* context) {
    auto* input = static_cast<Input*>(context);
    // Read once per batch; when it is not a key index, no key is held back.
    uint8_t latest = input->latest_switch_key.load();
    for (uint8_t key = 0; key < InputKeyMAX; key++)
        if (key != latest) handle_key(input, events, key);
    if (latest < InputKeyMAX) handle_key(input, events, latest);
}

void on_request(VemiEventLoopObject* object, void* context) {
    auto* input = static_cast<Input*>(context);
    InputRequest request;
    // One request per wakeup; the state is copied into the caller's struct before the caller is
    // released.
    vemi_check(vemi_message_queue_get(static_cast<VemiMessageQueue*>(object), &request, 0) ==
               VemiStatusOk);
    vemi_check(request.type == InputRequestTypeGetAbsState, "unknown input request");
    *request.state = input->state;
    vemi_api_done(request.lock);
}

// A report from the co-processor (intercom receive thread): only raises event bits.
void on_report(const uint8_t* data, size_t size, void* context) {
    auto* input = static_cast<Input*>(context);
    // Runs on the intercom thread; all key state is changed later on the input loop.
    if (size != sizeof(InputCommonEvent)) {
        VEMI_LOG_D(INPUT_TAG, "Report of %u bytes dropped", unsigned(size));
        return;
    }
    InputCommonEvent report;
    memcpy(&report, data, sizeof report);
    switch (report.device) {
        case InputDeviceButton: {
            uint8_t button = report.data.button.button;
            uint8_t action = report.data.button.action;
            // Invalid buttons or actions fall through to the drop log; an accepted action other
            // than InputActionPress is a release.
            if (button >= kButtonCount || action > InputActionRelease) break;
            InputKey key = InputKey(InputKeyOk + button);
            if (action == InputActionPress) {
                input_key_press(input, key);
            } else {
                input_key_release(input, key);
            }
            return;
        }
        case InputDeviceSwitch:
            // A switch position arrives as a single report, so press and release are posted
            // together.
            if (report.data.switch_position >= kSwitchPositions) break;
            input_key_toggle(input, InputKey(InputKeyPlim + report.data.switch_position));
            return;
        case InputDeviceEncoder: {
            auto delta =
                int16_t(uint16_t(report.data.encoder_delta[0] | report.data.encoder_delta[1] << 8));
            if (delta == 0) break;
            input_key_toggle(input, delta > 0 ? InputKeyUp : InputKeyDown);
            return;
        }
        default:
            break;
    }
    VEMI_LOG_D(INPUT_TAG, "Report %02x %02x %02x dropped", data[0], data[2], data[3]);
}

void post(Input* input, uint32_t bits, InputKey key, bool press) {
    vemi_check(input && uint8_t(key) < InputKeyMAX, "no such key");
    // Stored before the bits are set, so the loop sees the newest switch key when it handles them.
    if (press && is_switch_key(key)) input->latest_switch_key.store(uint8_t(key));
    vemi_event_loop_set_custom_event(input->loop, bits);
}

}  // namespace

extern "C" {

void input_key_press(Input* input, InputKey key) {
    post(input, 1u << key, key, true);
}

void input_key_release(Input* input, InputKey key) {
    post(input, 1u << (key + INPUT_RELEASE_BIT_OFFSET), key, false);
}

void input_key_toggle(Input* input, InputKey key) {
    post(input, 1u << key | 1u << (key + INPUT_RELEASE_BIT_OFFSET), key, true);
}

InputAbsoluteState input_get_absolute_state(Input* input) {
    vemi_check(input, "no input service");
    vemi_check(!vemi_kernel_is_irq_or_masked(), "input state asked from an interrupt");
    // The request is served on the input thread, so asking from that thread would wait on itself.
    vemi_check(vemi_thread_get_current_id() != input->thread,
               "input state asked by the input service itself");
    InputAbsoluteState state{};
    InputRequest request{InputRequestTypeGetAbsState, &state, nullptr};
    vemi_api_call(input->requests, &request, &request.lock);
    return state;
}

const char* input_get_key_name(InputKey key) {
    // An out-of-range value gets the name at index 0.
    return kKeyNames[unsigned(key) < InputKeyMAX ? key : 0];
}

const char* input_get_type_name(InputType type) {
    return kTypeNames[unsigned(type) < InputTypeMAX ? type : 0];
}

int32_t input_srv(void* context) {
    (void)context;
    auto* input = new Input{};
    input->thread = vemi_thread_get_current_id();
    input->loop = vemi_event_loop_alloc();
    input->latest_switch_key.store(INPUT_NO_SWITCH_KEY);
    input->event_pubsub = vemi_pubsub_alloc();
    vemi_record_create(RECORD_INPUT_EVENTS, input->event_pubsub);
    for (uint8_t key = 0; key < InputKeyMAX; key++) {
        InputPinState& pin = input->pins[key];
        pin.input = input;
        pin.key = InputKey(key);
        pin.press_timer = vemi_event_loop_timer_alloc(input->loop, on_press_tick,
                                                      VemiEventLoopTimerTypePeriodic, &pin);
    }
    vemi_event_loop_set_custom_event_callback(input->loop, on_events, input);
    input->requests = vemi_message_queue_alloc(4, sizeof(InputRequest));
    vemi_event_loop_subscribe_message_queue(input->loop, input->requests, VemiEventLoopEventIn,
                                            on_request, input);
    input->intercom = static_cast<Intercom*>(vemi_record_open(RECORD_INTERCOM));
    // The loop, timers, queue and handler are set up before the report callback is installed, so a
    // report arriving at once finds them ready.
    intercom_set_rx_callback(input->intercom, IntercomChannelInput, on_report, input);
    vemi_record_create(RECORD_INPUT, input);
    // Never expected to return; the crash below marks the loop ending.
    vemi_event_loop_run(input->loop);
    vemi_crash("input service loop ended");
}

}  // extern "C"

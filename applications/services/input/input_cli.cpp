// The shell command "input": watch the events, or inject one.

#include <cli/cli_args.h>
#include <stdio.h>
#include <vemi/core/message_queue.h>
#include <vemi/core/record.h>
#include <vemi/core/vemi_string.h>

#include "input.h"

namespace {

// The queue holds at most 8 events, so a burst of more than 8 events between two reads loses the
// rest.
constexpr uint32_t kDumpQueue = 8;
// The loop checks for Ctrl+C or a broken pipe at least every 100 ms, even when no event arrives.
constexpr uint32_t kDumpPollMs = 100;

// Events reach the command through a small queue: the publisher (the service thread) never
// waits, and events that find it full are lost.
void queue_event(const void* message, void* context) {
    vemi_message_queue_put(static_cast<VemiMessageQueue*>(context), message, 0);
}

// Subscribes a queue to "input_events" and prints each event until the pipe breaks or Ctrl+C
// arrives. It unsubscribes before freeing the queue, because until then the service thread may
// still put events into it.
void dump(PipeSide* pipe) {
    auto* events = static_cast<VemiPubSub*>(vemi_record_open(RECORD_INPUT_EVENTS));
    VemiMessageQueue* queue = vemi_message_queue_alloc(kDumpQueue, sizeof(InputEvent));
    VemiPubSubSubscription* subscription = vemi_pubsub_subscribe(events, queue_event, queue);
    printf("Press CTRL+C to stop\r\n");
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        InputEvent event;
        if (vemi_message_queue_get(queue, &event, kDumpPollMs) != VemiStatusOk) continue;
        printf("key: %s type: %s\r\n", input_get_key_name(InputKey(event.key)),
               input_get_type_name(InputType(event.type)));
    }
    vemi_pubsub_unsubscribe(events, subscription);
    vemi_message_queue_free(queue);
    vemi_record_close(RECORD_INPUT_EVENTS);
}

// Tries the values 0 to count-1 in turn and keeps the first whose name equals the word. For
// example, "InputKeyOk" matches at i = 4.
template <typename T>
bool by_name(const VemiString* name, T count, const char* (*name_of)(T), T* out) {
    for (int i = 0; i < int(count); i++) {
        if (vemi_string_equal_str(name, name_of(T(i)))) {
            *out = T(i);
            return true;
        }
    }
    return false;
}

void usage() {
    printf("Usage: input <command>\r\n");
    printf("Commands:\r\n");
    printf("\tdump - Dumps incoming input events\r\n");
    printf("\tsend <key> <type> - Inject input\r\n");
}

bool send(VemiString* args) {
    VemiString* key_name = vemi_string_alloc();
    VemiString* type_name = vemi_string_alloc();
    InputKey key = InputKeyUp;
    InputType type = InputTypePress;
    // The chain stops at the first failure. vemi_string_empty rejects a third word, so "send
    // InputKeyOk InputTypeShort x" fails. The defaults of key and type are used only when both
    // names are found.
    bool ok = args_read_string_and_trim(args, key_name) &&
              args_read_string_and_trim(args, type_name) && vemi_string_empty(args) &&
              by_name(key_name, InputKeyMAX, input_get_key_name, &key) &&
              by_name(type_name, InputTypeMAX, input_get_type_name, &type);
    vemi_string_free(key_name);
    vemi_string_free(type_name);
    if (!ok) return false;
    // Source and sequence number are 0 because no press on the service produced this event.
    InputEvent event{uint8_t(key), uint8_t(type), 0, 0};
    auto* events = static_cast<VemiPubSub*>(vemi_record_open(RECORD_INPUT_EVENTS));
    vemi_pubsub_publish(events, &event);
    vemi_record_close(RECORD_INPUT_EVENTS);
    return true;
}

}  // namespace

extern "C" void input_cli(PipeSide* pipe, VemiString* args, void* context) {
    (void)context;
    VemiString* command = vemi_string_alloc();
    bool done = false;
    // "dump" followed by more words, an unknown command and a failed "send" all end in usage().
    if (args_read_string_and_trim(args, command)) {
        if (vemi_string_equal_str(command, "dump") && vemi_string_empty(args)) {
            dump(pipe);
            done = true;
        } else if (vemi_string_equal_str(command, "send")) {
            done = send(args);
        }
    }
    vemi_string_free(command);
    if (!done) usage();
}

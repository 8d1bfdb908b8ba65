// The client side: every call is one message to the loader's thread, sent with vemi_api_call:
// the caller waits until it has been handled. Results live on the caller's stack.

#include <vemi/core/check.h>

#include "loader_i.h"

namespace {

// Zero-fills the whole message so the union fields a call does not set are never left as stack
// garbage.
LoaderMessage message_of(LoaderMessageType type) {
    LoaderMessage message = {};
    message.type = type;
    return message;
}

// The result lives on this stack frame, which stays valid because loader_send_message returns only
// after the loader has handled the message and written into it; the stored byte is read back as a
// LoaderStatus.
LoaderStatus send_for_status(Loader* loader, LoaderMessage message) {
    LoaderMessageLoaderStatusResult result = {};
    message.status_value = &result;
    loader_send_message(loader, &message);
    return LoaderStatus(result.value);
}

bool send_for_bool(Loader* loader, LoaderMessage message) {
    LoaderMessageBoolResult result = {};
    message.bool_value = &result;
    loader_send_message(loader, &message);
    return result.value;
}

}  // namespace

extern "C" {

// Blocks the caller until the loader's thread has handled the message; the queue holds one
// message, so concurrent callers queue up behind each other.
void loader_send_message(Loader* loader, LoaderMessage* message) {
    vemi_check(loader);
    vemi_api_call(loader->queue, message, &message->api_lock);
}

LoaderStatus loader_start(Loader* loader, const char* name, const char* args,
                          VemiString* error_message) {
    vemi_check(loader);
    // The name is checked here, on the caller's thread, so a NULL name stops the device before
    // anything is sent.
    vemi_check(name, "loader: no application name");
    LoaderMessage message = message_of(LoaderMessageTypeStart);
    message.start = {name, args, error_message};
    return send_for_status(loader, message);
}

LoaderStatus loader_stop(Loader* loader) {
    // Ok only means the exit request was delivered; the caller still has to wait for the stopped
    // event.
    return send_for_status(loader, message_of(LoaderMessageTypeStop));
}

bool loader_is_locked(Loader* loader) {
    return send_for_bool(loader, message_of(LoaderMessageTypeIsLocked));
}

bool loader_get_application_name(Loader* loader, VemiString* name) {
    vemi_check(name, "loader: no string for the name");
    LoaderMessage message = message_of(LoaderMessageTypeGetApplicationName);
    message.application_name = name;
    return send_for_bool(loader, message);
}

bool loader_send_signal(Loader* loader, uint32_t signal, void* arg) {
    LoaderMessage message = message_of(LoaderMessageTypeSendCustomSignal);
    message.custom_signal = {signal, arg};
    return send_for_bool(loader, message);
}

// Reads the field directly instead of sending a message, so it does not wait on the loader's
// thread.
VemiPubSub* loader_get_pubsub(Loader* loader) {
    vemi_check(loader);
    return loader->pubsub;
}

}  // extern "C"

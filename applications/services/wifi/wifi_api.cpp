// The Wi-Fi service's API: callers take the single API slot (held until the co-processor has
// answered), then send their request as every service takes requests: vemi_api_call waits for
// the answer, vemi_api_post does not.

#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include "wifi_i.h"

namespace {

// Takes the API slot and waits for the answer. The service releases the slot in wifi_api_unlock,
// never this function. status stays WifiStatusError unless the service writes it.
WifiStatus call(Wifi* instance, WifiMessage& message) {
    vemi_check(instance, "no Wi-Fi service");
    vemi_check(!vemi_kernel_is_irq_or_masked(), "Wi-Fi call from an interrupt");
    // A blocking call from the service thread would wait for its own event loop forever.
    vemi_check(vemi_thread_get_current_id() != instance->thread,
               "blocking Wi-Fi call from the Wi-Fi service itself");
    vemi_check(vemi_semaphore_acquire(instance->api_semaphore, VemiWaitForever) == VemiStatusOk);
    WifiStatus status = WifiStatusError;
    message.status = &status;
    // The service writes status through message.status before it finishes the call, so the local
    // outlives its use.
    vemi_api_call(instance->requests, &message, &message.lock);
    return status;
}

// Sends without waiting. message is the caller's local; the requests queue holds elements of
// sizeof(WifiMessage), and the service takes its own copy from it.
void schedule(Wifi* instance, WifiMessage& message) {
    vemi_check(instance, "no Wi-Fi service");
    // Busy with another request: this one is dropped.
    if (vemi_semaphore_acquire(instance->api_semaphore, 0) != VemiStatusOk) return;
    // No status pointer, so wifi_api_unlock writes nothing back.
    message.status = nullptr;
    vemi_api_post(instance->requests, &message, &message.lock);
}

}  // namespace

extern "C" {

WifiStatus wifi_scan(Wifi* instance, WifiScanResult* results, size_t* count, size_t max_count) {
    vemi_check(results && count, "scan without room for results");
    // The range is 1 to 28, the size of the response frame's scan table.
    vemi_check(max_count > 0 && max_count <= WIFI_SCAN_RESULTS_MAX, "scan max_count out of range");
    *count = 0;
    WifiMessage message{};
    message.request_type = WifiRequestTypeScan;
    message.scan = WifiScanMessage{results, count, max_count};
    return call(instance, message);
}

WifiStatus wifi_connect(Wifi* instance, const WifiCredentials* credentials,
                        const WifiIpConfig* ip_config) {
    vemi_check(credentials && ip_config, "connect without credentials");
    WifiMessage message{};
    message.request_type = WifiRequestTypeConnect;
    message.connect = WifiConnectMessage{*credentials, *ip_config};
    WifiStatus status = call(instance, message);
    // Wipes this stack copy of the passphrase once the service has answered.
    memset(&message, 0, sizeof(message));
    return status;
}

WifiStatus wifi_disconnect(Wifi* instance) {
    WifiMessage message{};
    message.request_type = WifiRequestTypeDisconnect;
    return call(instance, message);
}

WifiStatus wifi_get_info(Wifi* instance, WifiInfo* info) {
    vemi_check(instance && info);
    vemi_state_get(instance->state, info);
    return WifiStatusOk;
}

VemiState* wifi_get_state(Wifi* instance) {
    vemi_check(instance);
    return instance->state;
}

void wifi_schedule_init_request(Wifi* instance) {
    WifiMessage message{};
    message.request_type = WifiRequestTypeInit;
    schedule(instance, message);
}

void wifi_schedule_connect_request(Wifi* instance, const WifiSettings* settings) {
    vemi_check(settings, "connect without settings");
    WifiMessage message{};
    message.request_type = WifiRequestTypeConnect;
    // The stored settings are copied into the message, so the caller may wipe them as soon as this
    // returns.
    message.connect = WifiConnectMessage{settings->credentials, settings->ip_config};
    schedule(instance, message);
}

void wifi_schedule_disconnect_request(Wifi* instance) {
    WifiMessage message{};
    message.request_type = WifiRequestTypeDisconnect;
    schedule(instance, message);
}

}  // extern "C"

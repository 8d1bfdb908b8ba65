// The Wi-Fi service thread: requests from the API, answers and news from the co-processor, and
// the state machine that ties them together.

#include <network/network.h>
#include <string.h>
#include <usb_network/usb_network.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include "wifi_i.h"
#include "wifi_settings.h"

namespace {

// Indexed by the state a transition starts from, so the strings must stay in the order of the
// WifiState values 0 to 5. wifi_state_transition checks the range before it indexes.
const char* const kInvalidTransition[] = {
    "Invalid transition from WifiStateUnknown",
    "Invalid transition from WifiStateDisconnected",
    "Invalid transition from WifiStateConnected",
    "Invalid transition from WifiStateConnecting",
    "Invalid transition from WifiStateDisconnecting",
    "Invalid transition from WifiStateReconnecting",
};

// Puts a WifiInfo back to its reset value. WifiStateUnknown is 0, so the memset also sets the
// state to Unknown. The callers in wifi_state_transition write the new state afterwards.
void reset_info(WifiInfo* info) {
    memset(info, 0, sizeof(*info));
    // The reset rssi is -99 dBm rather than zero.
    info->rssi = -99;
}

void log_connected(const WifiInfo& info) {
    // The octets are in network order, first octet first, so a[0] prints leftmost: {192, 168, 1,
    // 5} logs as 192.168.1.5.
    const uint8_t* a = info.ip_config.ip4.address.addr;
    VEMI_LOG_I(WIFI_TAG,
               "Connection success\r\n\tSSID:\t\t%s\r\n\tIPv4 address:\t%hhu.%hhu.%hhu.%hhu",
               info.ssid, a[0], a[1], a[2], a[3]);
}

void log_refused(WifiRequestType type, WifiStatus status) {
    VEMI_LOG_E(WIFI_TAG, "Request type: %d failed with status: %d", int(type), int(status));
}

// The stored network is forgotten.
void save_default_settings() {
    WifiSettings settings;
    wifi_settings_default(&settings);
    wifi_settings_save(&settings);
}

// Pending callback after Init: connect to the stored network, if there is one.
void apply_settings(void* context) {
    Wifi* instance = static_cast<Wifi*>(context);
    WifiSettings settings;
    // A failed load overwrites the stored record with defaults, so the next start does not fail
    // the same way. The local copy is refilled, so nothing here depends on what the failed load
    // left in it.
    if (!wifi_settings_load(&settings)) {
        VEMI_LOG_W(WIFI_TAG, "Failed to load settings, using defaults");
        save_default_settings();
        wifi_settings_default(&settings);
    }
    // This runs from the event loop after handle_answer has released the Init request's API slot.
    // The scheduled connect therefore finds the slot free, unless an API caller took it first, in
    // which case it is dropped silently.
    if (settings.credentials.ssid[0] != '\0') {
        wifi_schedule_connect_request(instance, &settings);
    } else {
        VEMI_LOG_I(WIFI_TAG, "No SSID specified");
    }
    // Wipes the passphrase from the stack copy before returning.
    memset(&settings, 0, sizeof(settings));
}

// The flag and timer are set before the frame goes out. The answer reaches this thread only
// through the responses queue, after send_request has returned, so handle_answer always sees
// awaiting_response set for it.
void send_request(Wifi* instance, WifiRequestType type) {
    instance->request.type = uint8_t(type);
    instance->awaiting_response = true;
    // Connect has its own time-out constant; every other request type uses
    // WIFI_REQUEST_TIMEOUT_MS.
    vemi_event_loop_timer_start(instance->request_timer, type == WifiRequestTypeConnect
                                                             ? WIFI_CONNECT_TIMEOUT_MS
                                                             : WIFI_REQUEST_TIMEOUT_MS);
    size_t sent = intercom_tx(instance->intercom, IntercomChannelWifi,
                              reinterpret_cast<const uint8_t*>(&instance->request),
                              sizeof(instance->request), VemiWaitForever);
    // A frame that cannot be sent whole is fatal rather than reported to the caller.
    vemi_check(sent == sizeof(instance->request), "Wi-Fi request not sent");
}

// The co-processor did not answer in time: the caller gets WifiStatusTimeout, and the state
// goes where a refusal of the same request would take it. A late answer is then unsolicited
// and not processed.
void on_request_timeout(void* context) {
    Wifi* instance = static_cast<Wifi*>(context);
    // If the answer was already handled, the flag is clear and nothing happens, so the caller is
    // never unlocked twice.
    if (!instance->awaiting_response) return;
    instance->awaiting_response = false;
    // instance->message still holds the timed-out request: the API slot is held until the unlock
    // below, so no other request has replaced it.
    WifiRequestType type = instance->message.request_type;
    log_refused(type, WifiStatusTimeout);
    WifiState state = wifi_state_get(instance);
    // Mirrors the refusal branches of handle_answer. For Init and Scan only the status changes;
    // Init leaves the state Unknown, so a later Init is still accepted.
    if (type == WifiRequestTypeConnect && state == WifiStateConnecting) {
        wifi_state_transition(instance, WifiStateDisconnected, nullptr, nullptr);
    } else if (type == WifiRequestTypeDisconnect && state == WifiStateDisconnecting) {
        wifi_net_down(instance);
        wifi_state_transition(instance, WifiStateDisconnected, nullptr, nullptr);
    }
    wifi_api_unlock(instance, WifiStatusTimeout);
}

// News from the co-processor is processed only while Connected or Reconnecting. In any other state
// it is logged and dropped, signal data included.
void handle_backend_info(Wifi* instance, const WifiBackendInfo& backend) {
    WifiStatus allowed = wifi_state_check_request_type(instance, WifiRequestTypeBackendInfo);
    if (allowed != WifiStatusOk) {
        log_refused(WifiRequestTypeBackendInfo, allowed);
        return;
    }
    WifiInfo info;
    vemi_state_get(instance->state, &info);
    WifiState state = WifiState(info.state);
    // A link lost while connected takes the interface down first; bssid, channel and rssi are
    // still updated below.
    if (state == WifiStateConnected && backend.state == WifiBackendStateLost) {
        VEMI_LOG_W(WIFI_TAG, "Disconnected from \"%s\", trying to reconnect", info.ssid);
        wifi_net_down(instance);
        wifi_state_transition(instance, WifiStateReconnecting, nullptr, nullptr);
    } else if (state == WifiStateReconnecting && backend.state == WifiBackendStateUp) {
        VEMI_LOG_I(WIFI_TAG, "Reconnected to \"%s\"", info.ssid);
        // The interface comes back with the configuration stored in WifiInfo. If it fails, a
        // disconnect is scheduled instead; this is accepted from Reconnecting, but dropped if the
        // API slot is taken.
        if (wifi_net_up(instance, &info.ip_config)) {
            WifiIpConfig actual;
            wifi_net_get_ip_config(instance, &actual);
            // From Reconnecting only ip_config is required. The SSID and security mode stay as
            // they were.
            wifi_state_transition(instance, WifiStateConnected, nullptr, &actual);
            // Read again so the log shows the address the interface actually got.
            vemi_state_get(instance->state, &info);
            log_connected(info);
        } else {
            wifi_schedule_disconnect_request(instance);
        }
    } else if (state == WifiStateReconnecting && backend.state == WifiBackendStateGone) {
        // Reconnecting to Disconnected resets WifiInfo inside the transition, so the signal fields
        // below must not be written back.
        wifi_state_transition(instance, WifiStateDisconnected, nullptr, nullptr);
        return;  // the state was reset: nothing of the lost network is kept
    }
    // Written straight into the shared state between acquire and release, not through a
    // transition, so the connection state stays as it is.
    WifiInfo* current = static_cast<WifiInfo*>(vemi_state_acquire(instance->state));
    memcpy(current->bssid, backend.bssid, sizeof(current->bssid));
    current->channel = backend.channel;
    current->rssi = backend.rssi;
    vemi_state_release(instance->state);
}

void handle_answer(Wifi* instance, const WifiResponse& response) {
    WifiMessage& message = instance->message;
    // A late answer after a time-out, or an answer to another request type, is dropped without
    // touching the state or the API slot.
    if (!instance->awaiting_response || response.type != message.request_type) {
        VEMI_LOG_W(WIFI_TAG, "Unexpected answer to request type %d dropped", int(response.type));
        return;
    }
    instance->awaiting_response = false;
    // Stops the timer so on_request_timeout does not also report this request; the cleared flag
    // guards the case where it fires anyway.
    vemi_event_loop_timer_stop(instance->request_timer);
    WifiRequestType type = message.request_type;
    WifiStatus status = WifiStatus(response.status);
    // A refusal leaves Connecting or Disconnecting for Disconnected. For Init and Scan it only
    // passes the status to the caller.
    if (status != WifiStatusOk) {
        log_refused(type, status);
        if (type == WifiRequestTypeConnect) {
            // The stored network stays: an access point that is not up yet after a power cut,
            // or a mistyped passphrase for another network, must not cost the one that works.
            wifi_state_transition(instance, WifiStateDisconnected, nullptr, nullptr);
        } else if (type == WifiRequestTypeDisconnect) {
            wifi_net_down(instance);
            wifi_state_transition(instance, WifiStateDisconnected, nullptr, nullptr);
        }
        return wifi_api_unlock(instance, status);
    }

    switch (type) {
        case WifiRequestTypeInit:
            // Init brings up the Wi-Fi interface with the hardware address the co-processor
            // reports, and moves Unknown to Disconnected. apply_settings is pended so that it runs
            // after the unlock at the end of this function.
            wifi_net_init(instance, response.hw_address);
            wifi_state_transition(instance, WifiStateDisconnected, nullptr, nullptr);
            vemi_event_loop_pend_callback(instance->loop, apply_settings, instance);
            break;
        case WifiRequestTypeScan: {
            // The co-processor's count is not trusted beyond the 28 slots of the frame, and
            // every SSID is cut to what a terminated field holds.
            size_t count = response.scan.count;
            // The count is capped by the frame and by the caller's room. If the co-processor
            // reports 40 and the caller asked for at most 10, 10 entries are copied.
            if (count > WIFI_SCAN_RESULTS_MAX) count = WIFI_SCAN_RESULTS_MAX;
            if (count > message.scan.max_count) count = message.scan.max_count;
            for (size_t i = 0; i < count; i++) {
                message.scan.data[i] = response.scan.results[i];
                // Index 33 is the last byte of the 34-byte field, so every SSID stays terminated.
                message.scan.data[i].ssid[WIFI_SSID_MAX_LENGTH] = '\0';
            }
            *message.scan.count = count;
            break;
        }
        case WifiRequestTypeConnect: {
            const WifiConnectMessage& connect = message.connect;
            // If the interface cannot come up, the caller gets WifiStatusTimeout and the network
            // is not stored.
            if (!wifi_net_up(instance, &connect.ip_config)) {
                wifi_state_transition(instance, WifiStateDisconnected, nullptr, nullptr);
                status = WifiStatusTimeout;
                break;
            }
            WifiIpConfig actual;
            wifi_net_get_ip_config(instance, &actual);
            // This is the only path that copies credentials into WifiInfo.
            wifi_state_transition(instance, WifiStateConnected, &connect.credentials, &actual);
            // Only a successful connect stores the network; the local copy with the passphrase is
            // wiped right after.
            WifiSettings settings{connect.credentials, connect.ip_config};
            wifi_settings_save(&settings);
            memset(&settings, 0, sizeof(settings));
            WifiInfo info;
            vemi_state_get(instance->state, &info);
            log_connected(info);
            break;
        }
        case WifiRequestTypeDisconnect:
            wifi_net_down(instance);
            wifi_state_transition(instance, WifiStateDisconnected, nullptr, nullptr);
            // A completed disconnect forgets the stored network, unlike a refused or timed-out
            // one.
            save_default_settings();
            break;
        case WifiRequestTypeBackendInfo:
            break;  // never pending
    }
    wifi_api_unlock(instance, status);
}

// A request from the API. Its sender holds the API slot until wifi_api_unlock, so the queue
// never holds more than this one.
void on_request(VemiEventLoopObject* queue, void* context) {
    Wifi* instance = static_cast<Wifi*>(context);
    // Timeout 0: the loop calls this only when the queue has a message.
    if (vemi_message_queue_get(static_cast<VemiMessageQueue*>(queue), &instance->message, 0) !=
        VemiStatusOk)
        return;
    // Every sender takes the slot in call or schedule before posting, so a request without it
    // means a broken caller.
    vemi_check(wifi_api_is_locked(instance), "Wi-Fi request without the API slot");
    wifi_process_request(instance);
}

void on_response(VemiEventLoopObject* queue, void* context) {
    WifiResponse response;
    if (vemi_message_queue_get(static_cast<VemiMessageQueue*>(queue), &response, 0) != VemiStatusOk)
        return;
    wifi_process_response(static_cast<Wifi*>(context), &response);
}

// On the intercom's receive thread: only checks the length and queues. Answers to a request
// wait for room (there is at most one); news from the co-processor never waits, so that the
// link does not stand still while the service thread is busy (a DHCP wait), and is dropped
// when the queue is full.
void on_channel(const uint8_t* data, size_t size, void* context) {
    Wifi* instance = static_cast<Wifi*>(context);
    // Every frame must be exactly one WifiResponse; its first byte is the type.
    if (size != WIFI_RESPONSE_SIZE) {
        VEMI_LOG_W(WIFI_TAG, "Frame of %u bytes on the Wi-Fi channel dropped", unsigned(size));
        return;
    }
    bool news = data[0] == WifiRequestTypeBackendInfo;
    if (vemi_message_queue_put(instance->responses, data, news ? 0 : VemiWaitForever) !=
        VemiStatusOk) {
        // Counts the frames the queue would not take.
        instance->backend_dropped++;
        VEMI_LOG_W(WIFI_TAG, "Backend information dropped: queue full");
    }
}

// Must run on the service thread: the id stored here lets call refuse blocking calls from that
// thread.
Wifi* wifi_alloc() {
    Wifi* instance = static_cast<Wifi*>(malloc(sizeof(Wifi)));
    instance->thread = vemi_thread_get_current_id();
    instance->loop = vemi_event_loop_alloc();
    // One queue slot matches the single API slot. The API semaphore starts free (count 1 of 1),
    // the DHCP one taken (0 of 1).
    instance->requests = vemi_message_queue_alloc(1, sizeof(WifiMessage));
    instance->responses = vemi_message_queue_alloc(WIFI_RESPONSE_QUEUE, WIFI_RESPONSE_SIZE);
    instance->api_semaphore = vemi_semaphore_alloc(1, 1);
    instance->dhcp_semaphore = vemi_semaphore_alloc(1, 0);
    instance->state = vemi_state_alloc(sizeof(WifiInfo));
    WifiInfo info;
    reset_info(&info);
    // The initial state is Unknown, so only an Init request is accepted until the co-processor
    // answers it.
    vemi_state_set(instance->state, &info);
    instance->request_timer = vemi_event_loop_timer_alloc(instance->loop, on_request_timeout,
                                                          VemiEventLoopTimerTypeOnce, instance);
    vemi_event_loop_subscribe_message_queue(instance->loop, instance->requests,
                                            VemiEventLoopEventIn, on_request, instance);
    vemi_event_loop_subscribe_message_queue(instance->loop, instance->responses,
                                            VemiEventLoopEventIn, on_response, instance);
    return instance;
}

}  // namespace

extern "C" {

WifiState wifi_state_get(Wifi* instance) {
    WifiInfo info;
    vemi_state_get(instance->state, &info);
    return WifiState(info.state);
}

// Which requests each state accepts. For example, Scan works only while Disconnected, so a scan
// while connected returns WifiStatusScanNotPossible.
WifiStatus wifi_state_check_request_type(Wifi* instance, WifiRequestType type) {
    WifiState state = wifi_state_get(instance);
    switch (type) {
        case WifiRequestTypeInit:
            return state == WifiStateUnknown ? WifiStatusOk : WifiStatusError;
        case WifiRequestTypeScan:
            return state == WifiStateDisconnected ? WifiStatusOk : WifiStatusScanNotPossible;
        case WifiRequestTypeConnect:
            return state == WifiStateDisconnected ? WifiStatusOk : WifiStatusAlreadyConnected;
        case WifiRequestTypeDisconnect:
            return state == WifiStateConnected || state == WifiStateReconnecting
                       ? WifiStatusOk
                       : WifiStatusAlreadyDisconnected;
        case WifiRequestTypeBackendInfo:
            return state == WifiStateConnected || state == WifiStateReconnecting ? WifiStatusOk
                                                                                 : WifiStatusError;
    }
    // Reached only for a type byte outside the enumeration.
    vemi_crash("unknown Wi-Fi request type");
}

// Allowed moves: Unknown, Disconnecting or Reconnecting to Disconnected resets WifiInfo.
// Disconnected goes to Connecting, and Connecting to Connected or Disconnected. Connected goes to
// Disconnecting or Reconnecting, and Reconnecting to Connected or Disconnecting. Any other move is
// fatal.
void wifi_state_transition(Wifi* instance, WifiState new_state, const WifiCredentials* credentials,
                           const WifiIpConfig* ip_config) {
    WifiInfo* info = static_cast<WifiInfo*>(vemi_state_acquire(instance->state));
    WifiState from = WifiState(info->state);
    // Checked before anything uses the value as an index into kInvalidTransition.
    if (from > WifiStateReconnecting) vemi_crash("Invalid WifiState value");
    bool allowed = false;
    switch (from) {
        case WifiStateUnknown:
            allowed = new_state == WifiStateDisconnected;
            if (allowed) reset_info(info);
            break;
        case WifiStateDisconnected:
            allowed = new_state == WifiStateConnecting;
            break;
        case WifiStateConnecting:
            if (new_state == WifiStateConnected) {
                vemi_check(credentials && ip_config, "connected without credentials");
                allowed = true;
                // Cleared first, then at most 33 bytes are copied, so the 34th stays NUL whatever
                // the credentials hold.
                memset(info->ssid, 0, sizeof(info->ssid));
                memcpy(info->ssid, credentials->ssid, WIFI_SSID_MAX_LENGTH);
                info->security_mode = credentials->security_mode;
                info->ip_config = *ip_config;
            } else {
                allowed = new_state == WifiStateDisconnected;
            }
            break;
        case WifiStateConnected:
            allowed = new_state == WifiStateDisconnecting || new_state == WifiStateReconnecting;
            break;
        case WifiStateDisconnecting:
            allowed = new_state == WifiStateDisconnected;
            if (allowed) reset_info(info);
            break;
        case WifiStateReconnecting:
            if (new_state == WifiStateConnected) {
                vemi_check(ip_config, "reconnected without an IP configuration");
                allowed = true;
                info->ip_config = *ip_config;
            } else if (new_state == WifiStateDisconnected) {
                allowed = true;
                reset_info(info);
            } else {
                allowed = new_state == WifiStateDisconnecting;
            }
            break;
    }
    if (!allowed) vemi_crash(kInvalidTransition[from]);
    // Written after any reset, so reset_info cannot overwrite the new state.
    info->state = uint8_t(new_state);
    vemi_state_release(instance->state);
}

void wifi_api_unlock(Wifi* instance, WifiStatus status) {
    WifiMessage& message = instance->message;
    // Only blocking calls pass a status pointer; scheduled ones leave it null.
    if (message.status) *message.status = status;
    VemiApiLock lock = message.lock;
    // Cleared before vemi_api_done, so no pointer into the caller's stack outlives the call.
    message.status = nullptr;
    message.lock = nullptr;
    vemi_api_done(lock);
    // The semaphore's maximum is 1, so a second release fails here.
    vemi_check(vemi_semaphore_release(instance->api_semaphore) == VemiStatusOk,
               "Wi-Fi API slot released twice");
}

bool wifi_api_is_locked(Wifi* instance) {
    // A count of 0 means some caller holds the slot.
    return vemi_semaphore_get_count(instance->api_semaphore) == 0;
}

void wifi_process_request(Wifi* instance) {
    WifiMessage& message = instance->message;
    WifiRequestType type = message.request_type;
    WifiStatus allowed = wifi_state_check_request_type(instance, type);
    // A request the state does not accept is answered at once with the reason and never reaches
    // the co-processor.
    if (allowed != WifiStatusOk) {
        log_refused(type, allowed);
        return wifi_api_unlock(instance, allowed);
    }
    switch (type) {
        case WifiRequestTypeInit:
            // Blocks the service thread for WIFI_INIT_DELAY_MS before the first frame goes out.
            vemi_delay_ms(WIFI_INIT_DELAY_MS);
            break;
        case WifiRequestTypeConnect: {
            const WifiCredentials& c = message.connect.credentials;
            // The credentials are copied into the request frame here; Scan sends only its type.
            memcpy(instance->request.ssid, c.ssid, sizeof(instance->request.ssid));
            // The SSID is never read past its 33rd byte, whatever the caller left there.
            instance->request.ssid[WIFI_SSID_MAX_LENGTH] = '\0';
            memcpy(instance->request.passphrase, c.passphrase,
                   sizeof(instance->request.passphrase));
            instance->request.security_mode = c.security_mode;
            wifi_state_transition(instance, WifiStateConnecting, nullptr, nullptr);
            VEMI_LOG_I(WIFI_TAG, "Connecting to \"%s\"", instance->request.ssid);
            break;
        }
        case WifiRequestTypeDisconnect:
            wifi_state_transition(instance, WifiStateDisconnecting, nullptr, nullptr);
            break;
        case WifiRequestTypeScan:
        case WifiRequestTypeBackendInfo:
            break;
    }
    send_request(instance, type);
}

void wifi_process_response(Wifi* instance, const WifiResponse* response) {
    if (response->type == WifiRequestTypeBackendInfo) {
        handle_backend_info(instance, response->backend);
    } else {
        handle_answer(instance, *response);
    }
}

int32_t wifi_srv(void* context) {
    (void)context;
    Wifi* instance = wifi_alloc();
    instance->intercom = static_cast<Intercom*>(vemi_record_open(RECORD_INTERCOM));
    vemi_record_open(RECORD_NETWORK);
    // The USB link's interface is added first: Wi-Fi's is the default one.
    vemi_record_open(RECORD_USB_NETWORK);
    intercom_set_rx_callback(instance->intercom, IntercomChannelWifi, on_channel, instance);
    // Scheduled before the record exists, so no other caller can hold the slot yet. The request
    // waits in the queue until the loop starts.
    wifi_schedule_init_request(instance);
    vemi_record_create(RECORD_WIFI, instance);
    vemi_event_loop_run(instance->loop);
    vemi_crash("Wi-Fi service loop ended");
}

}  // extern "C"

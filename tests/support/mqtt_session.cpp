/*
 * Turns the events of one MQTT connection into state on the MqttSession that owns it. connect
 * registers on_event with the session as fn_data, so each poll of mgr fills the session's flags
 * and lists. count and publish then read that state. while_polling keeps polling on the calling
 * thread while a host peer runs on a second thread, so replies to that peer's traffic are still
 * handled.
 */
#include "mqtt_session.h"

#include <atomic>
#include <thread>

namespace {

std::string text(NetStr s) {
    return std::string(s.ptr, s.len);
}

void on_event(NetConn* conn, NetEvent event, void* data) {
    auto* s = static_cast<MqttSession*>(conn->fn_data);
    auto* p = static_cast<NetMqttPacket*>(data);
    switch (event) {
        case NetEventConnect:
            if (!data && s->tls) net_tls_start(conn, s->tls);
            break;
        case NetEventTlsHandshake:
            s->handshake = true;
            break;
        case NetEventMqttCmd:
            s->packets.push_back(p->type);
            if (p->type == NetMqttSuback) s->subacks.push_back(text(p->payload));
            break;
        case NetEventMqttOpen:
            s->connack_reason = p->reason;
            // connack_reason keeps the broker's code either way, but the session counts as open
            // only when that code is 0.
            s->open = p->reason == 0;
            break;
        case NetEventMqttMsg:
            s->messages.push_back({text(p->topic), text(p->payload), text(p->response_topic),
                                   text(p->correlation_data), p->qos});
            break;
        case NetEventError:
            s->error = static_cast<const char*>(data);
            break;
        case NetEventClose:
            s->closed = true;
            s->open = false;
            // Clearing conn makes publish return false instead of sending on a connection that has
            // closed.
            s->conn = nullptr;
            break;
        default:
            break;
    }
}

NetStr slice(const std::string& s) {
    return NetStr{s.data(), s.size()};
}

}  // namespace

void MqttSession::connect(NetMgr* mgr, const std::string& url, const char* client_id) {
    NetMqttConnectOpts opts = {client_id, "ZedoDuz device 1", "", 0, true};
    conn = net_mqtt_connect(mgr, url.c_str(), &opts, on_event, this);
}

int MqttSession::count(NetMqttType type) const {
    int n = 0;
    for (int t : packets) n += t == type;
    return n;
}

bool MqttSession::publish(const std::string& topic, const std::string& message, int qos,
                          const std::string& response_topic, const std::string& correlation) {
    NetMqttPublishOpts opts = {slice(topic), slice(message),        uint8_t(qos),
                               false,        slice(response_topic), slice(correlation)};
    return conn && net_mqtt_publish(conn, &opts, nullptr);
}

// done is atomic because the helper thread sets it while this thread reads it between polls. fn
// must not touch mgr, since only this thread polls it.
void while_polling(NetMgr* mgr, const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    while (!done) net_mgr_poll(mgr, 20);
    t.join();
}

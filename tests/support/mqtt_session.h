// An MQTT client session on the kit for the tests and benchmarks: it records what arrives
// (every packet's type, the CONNACK, messages with their properties, errors) and starts TLS
// with the options given when the URL asks for it.
#pragma once

#include <netkit/net_mqtt.h>
#include <netkit/net_tls.h>

#include <functional>
#include <string>
#include <vector>

struct MqttSession {
    struct Message {
        std::string topic, payload, response_topic, correlation;
        int qos;
    };
    const NetTlsOpts* tls = nullptr;  // for mqtts:// URLs
    NetConn* conn = nullptr;
    bool handshake = false;
    bool open = false;
    int connack_reason = -1;
    std::vector<int> packets;          // NetMqttType of every packet received
    std::vector<std::string> subacks;  // reason bytes of each SUBACK
    std::vector<Message> messages;
    std::string error;
    bool closed = false;

    // Connects with client_id, "ZedoDuz device 1" as user name, clean start, keep-alive 0.
    void connect(NetMgr* mgr, const std::string& url, const char* client_id = "plim-test");
    int count(NetMqttType type) const;
    bool publish(const std::string& topic, const std::string& message, int qos,
                 const std::string& response_topic = "", const std::string& correlation = "");
};

// Runs fn (a host peer, e.g. mosquitto_pub) on a host thread while the firmware thread keeps
// polling mgr, and returns when fn has.
void while_polling(NetMgr* mgr, const std::function<void()>& fn);

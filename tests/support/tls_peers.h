// Real TLS and MQTT peers for the kit's tests and benchmarks (no test framework here): a test
// PKI made with OpenSSL, a mosquitto broker on
// loopback with a TLS 1.3 listener that demands client certificates, and its command-line
// clients. Peers listen on 127.0.0.2: the firmware's 127.0.0.1 is the device's own loopback.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host_process.h"

constexpr const char* kPeerIp = "127.0.0.2";

// A scratch folder, removed with the object.
struct ScratchDir {
    ScratchDir();
    ~ScratchDir();
    std::string path;
};

// Two CAs (the test CA and a stranger), server certificates for kPeerIp signed by the test CA
// (one that names the address, one that names another host; PEM files in dir), and a client
// identity signed by the test CA.
struct TestPki {
    explicit TestPki(const std::string& dir);
    std::string ca_pem;        // text of the test CA's certificate
    std::string wrong_ca_pem;  // a CA that signed nothing here
    std::string ca_file, server_cert_file, server_key_file;
    std::string other_name_cert_file;  // for "elsewhere.example" only
    // A client key held locally (PEM) and its certificate (DER), signed by the test CA.
    std::string client_key_pem;
    std::vector<uint8_t> client_cert_der;
};

std::string der_to_pem(const std::vector<uint8_t>& der);
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// A mosquitto broker on kPeerIp: a plain listener for the command-line clients and a TLS 1.3
// listener with require_certificate, whose client CA file is client_ca_pem (the issuer of the
// device's certificate). Its log shows every packet unless log_packets is false (benchmarks).
class Broker {
   public:
    Broker(const TestPki& pki, const std::string& client_ca_pem, const std::string& dir,
           bool log_packets = true);
    bool up() const { return up_; }
    uint16_t plain_port = 0;
    uint16_t tls_port = 0;
    std::string log_file;
    std::string log() const { return read_file(log_file); }
    std::string plain_url() const;
    std::string tls_url() const;

   private:
    std::string dir_;
    HostProcess* process_ = nullptr;
    bool up_ = false;

   public:
    ~Broker();
};

// mosquitto_sub on the broker's plain listener, receiving `count` messages of topic (with
// QoS qos) and printing each as "topic|payload|response-topic|correlation-data|qos" lines.
class Subscriber {
   public:
    Subscriber(const Broker& broker, const std::string& topic, int qos, int count,
               const std::string& dir);
    // Waits until mosquitto_sub has its subscription (seen in the broker's log).
    bool ready(int timeout_ms = 10000);
    // Waits for its end; the lines it printed.
    std::string lines(int timeout_ms = 20000);

   private:
    const Broker& broker_;
    std::string out_file_;
    std::string client_id_;
    HostProcess* process_;

   public:
    ~Subscriber();
};

// mosquitto_pub to the plain listener with MQTT 5 properties (empty ones left out); the exit
// status.
int publish(const Broker& broker, const std::string& topic, const std::string& message, int qos,
            const std::string& response_topic = "", const std::string& correlation = "",
            const std::string& message_file = "");

// A whole plim-bar for tests and benchmarks that attack or measure it from outside: a fresh
// device-data folder holding a simulated Wi-Fi network and the settings to join it, the USB and
// Wi-Fi web ports on free host ports, and the shell on a pipe (--console) for its commands.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "host_process.h"

// A TCP connection to a host port on 127.0.0.1, non-blocking, closed with the object.
class RawSocket {
   public:
    explicit RawSocket(uint16_t port);
    ~RawSocket();
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool connected() const { return connected_; }
    // Sends what the socket takes without waiting; the bytes it took.
    size_t send_some(const std::string& bytes);
    // Whether the peer has ended the connection (end of stream or reset), reading away (and
    // keeping) whatever it sent.
    bool ended();
    const std::string& received() const { return received_; }

   private:
    int fd_;
    bool connected_ = false;
    std::string received_;
};

class WifiDevice {
   public:
    // plim_bar: the executable; name: what the data folder is called after.
    WifiDevice(const std::string& plim_bar, const std::string& name);
    ~WifiDevice();
    WifiDevice(const WifiDevice&) = delete;
    WifiDevice& operator=(const WifiDevice&) = delete;

    // Up once its Wi-Fi side answers: the network was joined.
    bool up() const { return process_->up(); }
    uint16_t usb() const { return usb_port_; }
    uint16_t wifi() const { return wifi_port_; }
    const std::filesystem::path& data() const { return data_; }
    // Its console: the log and what its shell printed.
    std::filesystem::path log() const { return data_ / "console.log"; }
    std::string log_text() const;

    // The status code curl got for path on a port of the device ("000": no answer in 10 s).
    std::string code(uint16_t port, const std::string& path, const std::string& args = "") const;
    // The body curl got for path on the USB side.
    std::string usb_body(const std::string& path, const std::string& args = "") const;

    // The least free heap the device ever had and its whole heap, from its "free" command; 0
    // when it did not answer.
    size_t minimum_free_heap();
    size_t total_heap() const;

   private:
    std::filesystem::path data_;
    uint16_t usb_port_;
    uint16_t wifi_port_;
    int console_ = -1;
    std::unique_ptr<ServerProcess> process_;
};

size_t count_of(const std::string& text, const std::string& what);

// Real servers the networking kit's tests start on the host's loopback: a DNS resolver
// (dnsmasq), an NTP server (chronyd, run as the test's own user and never touching the host's
// clock) and a scripted UDP peer. Each takes a free port and is stopped when its object goes,
// also when the test fails; the processes also die with the test program.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"

// dnsmasq answering on 127.0.0.1:port() from its arguments only (extra:
// "--address=/a.test/1.2.3.4",
// "--local=/test/"...), never asking anyone else; every query it gets is in log().
class DnsResolver {
   public:
    explicit DnsResolver(const std::vector<std::string>& extra);
    uint16_t port() const { return port_; }
    std::string log() const;

   private:
    uint16_t port_;
    std::string dir_;
    HostProcess process_;
};

// chronyd serving the host's clock as a stratum 8 server on ip():port(), from the copy
// scripts/setup unpacks into build/peers; ready once it answers as a synchronised server.
class TimeServer {
   public:
    TimeServer();
    static const char* ip() { return "127.0.0.5"; }
    uint16_t port() const { return port_; }

   private:
    uint16_t port_;
    std::string dir_;
    HostProcess process_;
};

// A UDP peer on ip on a host thread: each datagram it gets is answered with reply(datagram),
// unless that is empty.
class UdpPeer {
   public:
    using Reply = std::function<std::string(const std::string& request)>;
    UdpPeer(const char* ip, Reply reply);
    ~UdpPeer();
    uint16_t port() const { return port_; }
    int received() const { return received_; }

   private:
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    uint16_t port_ = 0;
    Reply reply_;
    std::atomic<int> received_{0};
    std::thread thread_;
};

// Sends request to ip:port over UDP and waits up to timeout_ms for one answer ("" without).
std::string udp_exchange(const char* ip, uint16_t port, const std::string& request, int timeout_ms);

// The network co-processor, as the main processor meets it on its wiring: the other end of the
// intercom serial line, the request line, the reset and boot-mode inputs. It speaks the link
// byte by byte as the co-processor's firmware does:
//
// - after power-on or a reset it boots (30 ms), asks for a sync with a short low pulse on the
//   request line, and waits for leaders; a pulse from the main processor, or a frame it cannot
//   trust, also sends it back to waiting for leaders (a frame it cannot trust is followed by its
//   own pulse, since the two ends no longer agree where frames begin);
// - while waiting it echoes every 0x55 it receives and, on 0xAA, echoes it and starts framing:
//   1024-byte frames both ways, taken under RTS/CTS, each checked with the CRC-16 of the link;
//   it sends nothing for 50 ms after the echo, while the main processor readies its receiver;
// - it only ever sends valid frames, one at a time, queued in order;
// - held in reset it is silent and its RTS reads "stop"; released with the boot-mode line low it
//   starts its boot loader, which does not use this line.
//
// The channels it serves (user-data backup, TLS key store) keep their state in its folder.
// Everything it does runs on the CPU (board-clock events, or test code in a task); nothing may
// call it from another host thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nwp_wiring.h"

namespace sim {

class NwpWifi;

class NwpModel {
   public:
    enum class Mode { Reset, Booting, AwaitingLeaders, Linked, BootLoader };

    struct Counters {
        uint64_t frames_in = 0;        // valid frames taken from the main processor
        uint64_t frames_out = 0;       // frames sent to it
        uint64_t bad_frames = 0;       // frames that failed the size or CRC test
        uint64_t unknown_channel = 0;  // valid frames on a channel byte of 16 or more
        uint64_t leaders_echoed = 0;
        uint64_t sync_requests = 0;  // pulses it made on the request line
        uint64_t host_pulses = 0;    // pulses it saw from the main processor
        uint64_t boots = 0;
        uint64_t frames_dropped = 0;  // outgoing frames lost to a full queue or a re-sync
        std::array<uint64_t, 16> channel_frames_in{};
    };

    // state_dir: the co-processor's own non-volatile storage (made on demand).
    NwpModel(NwpWiring& wiring, std::string state_dir);
    ~NwpModel();
    NwpModel(const NwpModel&) = delete;
    NwpModel& operator=(const NwpModel&) = delete;

    Mode mode() const { return mode_; }
    const Counters& counters() const { return counters_; }
    const std::string& state_dir() const { return state_dir_; }

    // ---- what its firmware may decide to do, for tests and the panel ----
    // Queues one frame (at most 1019 payload bytes) to the main processor; frames queued while
    // the link is being set up go out once it is, a chip in reset or in its boot loader drops
    // them.
    void send_frame(uint8_t channel, const uint8_t* data, size_t size);
    // Asks for a re-sync now, as after a fault of its own.
    void request_resync();

    // ---- test hooks ----
    // Sees every valid frame from the main processor before the channels do; returning true
    // keeps the channel from handling it.
    using FrameTap = std::function<bool(uint8_t channel, const uint8_t* data, size_t size)>;
    void set_frame_tap(FrameTap tap) { tap_ = std::move(tap); }
    // Queues 1024 bytes exactly as given (a frame a faulty co-processor could send).
    void send_raw_frame(const uint8_t* frame);
    // Ignores leaders, as a co-processor that never answers.
    void set_deaf(bool deaf) { deaf_ = deaf; }
    // Holds each received frame this long before taking the next one (a busy co-processor: its
    // RTS holds the main processor back meanwhile).
    void set_rx_hold_ms(uint32_t ms) { rx_hold_us_ = uint64_t(ms) * 1000; }

    // ---- for the channels ----
    // Runs fn at board time now + delay_us (cancelled by a reset).
    void after_us(uint64_t delay_us, std::function<void()> fn);

    // A channel's server: handles the valid frames on its channel.
    class Channel {
       public:
        virtual ~Channel() = default;
        virtual void on_frame(const uint8_t* data, size_t size) = 0;
        // The co-processor restarts: drop anything in progress.
        virtual void on_reset() {}
        // The link is in sync again: frames sent now reach the main processor.
        virtual void on_linked() {}
    };
    void set_channel(uint8_t channel, std::unique_ptr<Channel> server);

    // The Wi-Fi side (channel 1) and its simulated networks.
    NwpWifi& wifi() { return *wifi_; }

   private:
    struct Timed;

    void power_on_reset();
    void enter_reset();
    void boot();
    void await_leaders(bool pulse);
    void start_linking();
    void on_uart(uint32_t events);
    void on_request_edge(bool level);
    void on_reset_edge(bool level);
    void take_leaders();
    void restart_rx();
    void on_frame_in();
    void pump_tx();
    void schedule(uint64_t delay_us, std::function<void()> fn, bool guarded);
    void cancel_timed();

    NwpWiring& wiring_;
    std::string state_dir_;
    Mode mode_ = Mode::Reset;
    Counters counters_;
    int request_pin_ = -1;
    int request_watch_ = -1;
    int reset_watch_ = -1;
    bool pulling_request_ = false;
    bool deaf_ = false;
    uint64_t rx_hold_us_ = 0;
    uint64_t quiet_until_us_ = 0;
    uint64_t epoch_ = 0;  // bumped by every reset and re-sync: stale timed work does nothing
    FrameTap tap_;
    std::array<uint8_t, 1024> rx_frame_{};
    std::deque<std::array<uint8_t, 1024>> tx_queue_;
    bool tx_busy_ = false;
    std::vector<Timed*> timed_;
    std::array<std::unique_ptr<Channel>, 16> channels_;
    NwpWifi* wifi_ = nullptr;
};

}  // namespace sim

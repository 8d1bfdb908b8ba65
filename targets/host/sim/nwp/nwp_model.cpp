/*
 * Models the network co-processor's side of the serial link. Releasing the reset line boots it;
 * after the boot time await_leaders pulses the request line and echoes the 0x55 and 0xAA sync
 * bytes. An 0xAA switches it to Linked, where receive DMA takes fixed 1024-byte frames, checks
 * their CRC and dispatches them to per-channel servers. Outgoing frames wait in a bounded queue
 * and go out one DMA transfer at a time. Each reset, boot or resync bumps epoch_, which drops
 * guarded timed work scheduled earlier.
 */
#include "nwp_model.h"

#include <kernel/board.h>
#include <kernel/kernel.h>

#include <algorithm>
#include <cstring>

#include "nwp_input.h"
#include "nwp_keystore.h"
#include "nwp_user_data.h"
#include "nwp_wifi.h"

namespace sim {

namespace {

constexpr uint32_t kLinkBaud = 11250000;
constexpr size_t kUartFifo = 16;
// Time from the reset line going high to the port powering up.
constexpr uint64_t kBootUs = 30000;
constexpr uint64_t kRequestPulseUs = 100;
// After echoing 0xAA the main processor flushes its receiver and only then starts receiving
// frames; anything sent before its flush would be cut.
constexpr uint64_t kQuietAfterLinkUs = 50000;
// Past this many queued frames, sends are dropped and counted.
constexpr size_t kTxQueueFrames = 64;
constexpr uint8_t kLeaderFirst = 0x55;
constexpr uint8_t kLeaderLast = 0xAA;
// The frame is 3 header bytes, up to 1019 payload bytes and 2 CRC bytes in the last two positions:
// 3 + 1019 + 2 = 1024.
constexpr size_t kFrameBytes = 1024;
constexpr size_t kPayloadMax = 1019;

// The link's CRC-16, x^16 + x^2 + x + 1, worked bit by bit.
uint16_t link_crc(const uint8_t* p, size_t n) {
    // CRC starts at zero and shifts most significant bit first; 0x0007 holds the x^2 + x + 1
    // terms.
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= uint16_t(p[i] << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x0007 : (crc << 1));
    }
    return crc;
}

}  // namespace

struct NwpModel::Timed {
    NwpModel* model;
    std::function<void()> fn;
    uint64_t id;
    uint64_t epoch;
    bool guarded;  // dropped when the co-processor resets or re-syncs meanwhile
};

NwpModel::NwpModel(NwpWiring& wiring, std::string state_dir)
    : wiring_(wiring), state_dir_(std::move(state_dir)) {
    // The request pin is attached before the watchers, so drive() has a valid pin number from the
    // start.
    request_pin_ = wiring_.request.attach();
    request_watch_ = wiring_.request.watch([this](bool level) { on_request_edge(level); });
    reset_watch_ = wiring_.reset.watch([this](bool level) { on_reset_edge(level); });
    UartPort& port = wiring_.uart.b();
    port.set_baud(kLinkBaud);
    port.set_flow_control(true);
    port.set_fifo_size(kUartFifo);
    port.set_notify([this](uint32_t events) { on_uart(events); });
    // Channels are registered before power_on_reset, so they receive its on_reset and later
    // on_linked calls.
    set_channel(NwpInput::kChannel, std::make_unique<NwpInput>(*this));
    set_channel(NwpUserData::kChannel, std::make_unique<NwpUserData>(*this));
    set_channel(NwpKeyStore::kChannel, std::make_unique<NwpKeyStore>(*this));
    auto wifi = std::make_unique<NwpWifi>(*this);
    // The raw pointer is a shortcut; channels_ owns the server.
    wifi_ = wifi.get();
    set_channel(NwpWifi::kChannel, std::move(wifi));
    power_on_reset();
}

NwpModel::~NwpModel() {
    UartPort& port = wiring_.uart.b();
    // Detaches the port's callbacks before the model goes away.
    port.set_notify(nullptr);
    port.set_rx_byte_notify(false);
    port.tx_dma_abort();
    port.rx_dma_stop();
    wiring_.request.unwatch(request_watch_);
    wiring_.reset.unwatch(reset_watch_);
    wiring_.request.drive(request_pin_, Net::Release);
    // Pending board-clock calls carry this model as context, so they are cancelled and freed.
    cancel_timed();
}

// ---- timed work ----

void NwpModel::after_us(uint64_t delay_us, std::function<void()> fn) {
    schedule(delay_us, std::move(fn), true);
}

void NwpModel::schedule(uint64_t delay_us, std::function<void()> fn, bool guarded) {
    // The epoch at scheduling time is what the callback later compares.
    auto* t = new Timed{this, std::move(fn), 0, epoch_, guarded};
    timed_.push_back(t);
    t->id = board_clock_call_at(
        kernel_time_us() + delay_us,
        [](void* context) {
            auto* timed = static_cast<Timed*>(context);
            NwpModel* model = timed->model;
            auto& list = model->timed_;
            // The entry removes itself before fn runs, so cancel_timed will not free it twice, and
            // fn may schedule more work.
            list.erase(std::remove(list.begin(), list.end(), timed), list.end());
            // Guarded work runs only if no reset, boot or resync has happened since it was
            // scheduled.
            if (!timed->guarded || timed->epoch == model->epoch_) timed->fn();
            delete timed;
        },
        t);
}

void NwpModel::cancel_timed() {
    for (Timed* t : timed_) {
        board_clock_cancel(t->id);
        delete t;
    }
    timed_.clear();
}

// ---- reset and boot ----

void NwpModel::power_on_reset() {
    // If the reset line is already high at construction the model boots; if low it stays in reset.
    if (wiring_.reset.level()) {
        boot();
    } else {
        enter_reset();
    }
}

void NwpModel::enter_reset() {
    epoch_++;
    mode_ = Mode::Reset;
    wiring_.uart.b().set_powered(false);
    // Frames still queued are counted as dropped.
    counters_.frames_dropped += tx_queue_.size();
    tx_queue_.clear();
    tx_busy_ = false;
    pulling_request_ = false;
    wiring_.request.drive(request_pin_, Net::Release);
    for (auto& channel : channels_)
        if (channel) channel->on_reset();
}

void NwpModel::boot() {
    epoch_++;
    mode_ = Mode::Booting;
    counters_.boots++;
    // The boot-mode line is sampled as reset lets go.
    bool loader = !wiring_.boot_mode.level();
    after_us(kBootUs, [this, loader] {
        if (loader) {
            mode_ = Mode::BootLoader;  // talks on its own serial port, not on this line
            return;
        }
        wiring_.uart.b().set_powered(true);
        await_leaders(true);
    });
}

void NwpModel::on_reset_edge(bool level) {
    if (!level) {
        enter_reset();
    } else if (mode_ == Mode::Reset) {
        boot();
    }
}

// ---- sync ----

void NwpModel::await_leaders(bool pulse) {
    // Each sync attempt is a new epoch, so earlier guarded work such as pending answers is
    // dropped.
    epoch_++;
    mode_ = Mode::AwaitingLeaders;
    UartPort& port = wiring_.uart.b();
    port.tx_dma_abort();
    port.rx_dma_stop();
    port.rx_flush();
    // Leaders arrive one byte at a time, so byte notification replaces frame DMA until the link is
    // up.
    port.set_rx_byte_notify(true);
    counters_.frames_dropped += tx_queue_.size();
    tx_queue_.clear();
    tx_busy_ = false;
    for (auto& channel : channels_)
        if (channel) channel->on_reset();
    // With pulse false the main processor started this sync with its own pulse, and no pulse is
    // sent back.
    if (!pulse) return;
    counters_.sync_requests++;
    // Set before driving, because the watcher fires inside drive() and must ignore the model's own
    // falling edge.
    pulling_request_ = true;
    wiring_.request.drive(request_pin_, Net::DriveLow);
    // The pulse ends even if the co-processor starts over meanwhile.
    schedule(
        kRequestPulseUs,
        [this] {
            wiring_.request.drive(request_pin_, Net::Release);
            pulling_request_ = false;
        },
        false);
}

void NwpModel::on_request_edge(bool level) {
    if (level || pulling_request_) return;  // only the main processor's falling edges
    // Pulses during reset, boot or the loader are ignored.
    if (mode_ != Mode::AwaitingLeaders && mode_ != Mode::Linked) return;
    counters_.host_pulses++;
    await_leaders(false);
}

void NwpModel::request_resync() {
    if (mode_ == Mode::AwaitingLeaders || mode_ == Mode::Linked) await_leaders(true);
}

void NwpModel::take_leaders() {
    UartPort& port = wiring_.uart.b();
    uint8_t byte = 0;
    // The loop stops once an 0xAA switches the mode, so later bytes are left for start_linking's
    // flush.
    while (mode_ == Mode::AwaitingLeaders && port.rx_read(&byte)) {
        // When deaf_ is set every byte is ignored; otherwise each leader byte is echoed and other
        // bytes are skipped.
        if (deaf_ || (byte != kLeaderFirst && byte != kLeaderLast)) continue;
        port.tx_write(&byte, 1);
        counters_.leaders_echoed++;
        if (byte == kLeaderLast) start_linking();
    }
}

void NwpModel::start_linking() {
    mode_ = Mode::Linked;
    UartPort& port = wiring_.uart.b();
    port.set_rx_byte_notify(false);
    // Bytes after the last leader are discarded before the frame DMA is armed, so frames start
    // aligned.
    port.rx_flush();
    restart_rx();
    // pump_tx refuses to send until this time passes; the guarded timer retries it then.
    quiet_until_us_ = kernel_time_us() + kQuietAfterLinkUs;
    after_us(kQuietAfterLinkUs, [this] { pump_tx(); });
    for (auto& channel : channels_)
        if (channel) channel->on_linked();
}

// ---- frames ----

void NwpModel::on_uart(uint32_t events) {
    if ((events & UartEventRxByte) && mode_ == Mode::AwaitingLeaders) take_leaders();
    if ((events & UartEventRxDmaDone) && mode_ == Mode::Linked) on_frame_in();
    // TxDone counts only once the DMA is no longer active.
    if ((events & UartEventTxDone) && tx_busy_ && !wiring_.uart.b().tx_dma_active()) {
        tx_busy_ = false;
        // The frame is popped only now, because the DMA reads straight from the queue's front
        // buffer.
        if (!tx_queue_.empty()) tx_queue_.pop_front();
        counters_.frames_out++;
        pump_tx();
    }
}

void NwpModel::restart_rx() {
    wiring_.uart.b().rx_dma_start(rx_frame_.data(), rx_frame_.size());
}

void NwpModel::on_frame_in() {
    // Copied first, because restarting the receive DMA overwrites rx_frame_.
    std::array<uint8_t, kFrameBytes> frame = rx_frame_;
    // rx_hold_us_ delays re-arming the receiver.
    if (rx_hold_us_) {
        after_us(rx_hold_us_, [this] { restart_rx(); });
    } else {
        restart_rx();
    }
    // Size is little-endian: bytes 0x10 and 0x01 give 272.
    size_t size = size_t(frame[1]) | size_t(frame[2]) << 8;
    uint16_t check = uint16_t(frame[1022] | frame[1023] << 8);
    // The CRC covers the channel, the size and the payload, not the padding.
    if (size > kPayloadMax || link_crc(frame.data(), 3 + size) != check) {
        // Where the next frame begins is anybody's guess now: start again from the leaders.
        counters_.bad_frames++;
        await_leaders(true);
        return;
    }
    uint8_t channel = frame[0];
    if (channel >= channels_.size()) {
        counters_.unknown_channel++;
        return;
    }
    counters_.frames_in++;
    counters_.channel_frames_in[channel]++;
    const uint8_t* data = frame.data() + 3;
    // A tap that returns true consumes the frame before the channel sees it.
    if (tap_ && tap_(channel, data, size)) return;
    if (channels_[channel]) channels_[channel]->on_frame(data, size);
}

void NwpModel::send_frame(uint8_t channel, const uint8_t* data, size_t size) {
    if (size > kPayloadMax) kernel_fatal("co-processor model: frame payload too large");
    // Zeroed, so the padding between the payload and the CRC goes out as zeros.
    std::array<uint8_t, kFrameBytes> frame{};
    frame[0] = channel;
    frame[1] = uint8_t(size);
    frame[2] = uint8_t(size >> 8);
    if (size) std::memcpy(frame.data() + 3, data, size);
    uint16_t check = link_crc(frame.data(), 3 + size);
    frame[1022] = uint8_t(check);
    frame[1023] = uint8_t(check >> 8);
    send_raw_frame(frame.data());
}

void NwpModel::send_raw_frame(const uint8_t* frame) {
    // In reset, boot or the loader, frames are dropped; while awaiting leaders they queue and wait
    // for the link.
    bool running = mode_ == Mode::AwaitingLeaders || mode_ == Mode::Linked;
    if (!running || tx_queue_.size() >= kTxQueueFrames) {
        counters_.frames_dropped++;
        return;
    }
    tx_queue_.emplace_back();
    std::memcpy(tx_queue_.back().data(), frame, kFrameBytes);
    pump_tx();
}

void NwpModel::pump_tx() {
    if (mode_ != Mode::Linked || tx_busy_ || tx_queue_.empty()) return;
    if (kernel_time_us() < quiet_until_us_) return;  // the quiet timer comes back
    // If the DMA refuses the frame, tx_busy_ stays false and the frame stays at the front.
    tx_busy_ = wiring_.uart.b().tx_dma_start(tx_queue_.front().data(), kFrameBytes);
}

void NwpModel::set_channel(uint8_t channel, std::unique_ptr<Channel> server) {
    // An out-of-range channel is fatal.
    if (channel >= channels_.size()) kernel_fatal("co-processor model: no such channel");
    channels_[channel] = std::move(server);
}

}  // namespace sim

/*
 * Serves the user-data channel. Each 524-byte request is decoded, checked against the session flag
 * and applied to the in-memory area, which is saved to the store after every change. Replies go
 * out later through the model's timer, so they arrive after the chip's working time. A read is
 * acknowledged first, then the whole area is streamed in block-sized messages.
 */
#include "nwp_user_data.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "nwp_store.h"

namespace sim {

namespace {

constexpr uint32_t kRead = 0;
constexpr uint32_t kWrite = 1;
constexpr uint32_t kInit = 2;
constexpr uint32_t kDeinit = 3;
constexpr uint32_t kWipe = 4;
constexpr uint32_t kAck = 5;
constexpr uint32_t kNack = 6;
constexpr size_t kMessageBytes = 524;
constexpr size_t kBlockBytes = 512;
// The chip's own working times: erasing the area takes a while, a block write a little.
constexpr uint64_t kCommandUs = 2000;
constexpr uint64_t kWipeUs = 40000;
constexpr uint64_t kWriteUs = 3000;
// The main processor looks at the acknowledgement only after its thread wakes: the stream
// must not overtake it.
constexpr uint64_t kStreamGapUs = 20000;

}  // namespace

NwpUserData::NwpUserData(NwpModel& model)
    : model_(model), path_(std::filesystem::path(model.state_dir()) / "user_data.bin") {
    std::vector<uint8_t> stored;
    // A stored file of any other size counts as absent, so the area is made afresh.
    if (nwp_store_read(path_, stored) && stored.size() == area_.size()) {
        std::copy(stored.begin(), stored.end(), area_.begin());
        return;
    }
    // First run: the area holds the chip's own secrets, different on every device.
    std::random_device random;
    // Only the low byte of each random value is kept.
    for (uint8_t& b : area_) b = uint8_t(random());
    save();
}

void NwpUserData::save() {
    nwp_store_write(path_, area_.data(), area_.size());
}

std::vector<uint8_t> NwpUserData::message(uint32_t cmd, uint32_t address, const uint8_t* data,
                                          uint32_t size) {
    std::vector<uint8_t> out(kMessageBytes, 0);
    nwp_put32(out.data(), cmd);
    nwp_put32(out.data() + 4, address);
    nwp_put32(out.data() + 8, size);
    // Data follows the 12-byte header; the rest of the 524 bytes stays zero.
    if (size) std::memcpy(out.data() + 12, data, size);
    return out;
}

void NwpUserData::reply(uint32_t cmd, uint64_t delay_us) {
    std::vector<uint8_t> out = message(cmd, 0, nullptr, 0);
    // The frame is captured by value, so it outlives this call until the timer sends it.
    model_.after_us(delay_us, [this, out] { model_.send_frame(kChannel, out.data(), out.size()); });
}

void NwpUserData::on_frame(const uint8_t* data, size_t size) {
    if (size != kMessageBytes) return;  // not a message of this channel: ignored
    uint32_t cmd = nwp_get32(data);
    uint32_t address = nwp_get32(data + 4);
    uint32_t data_size = nwp_get32(data + 8);
    if (cmd == kInit) {
        in_session_ = true;
        reply(kAck, kCommandUs);
        return;
    }
    if (!in_session_) {
        reply(kNack, kCommandUs);
        return;
    }
    switch (cmd) {
        case kDeinit:
            in_session_ = false;
            reply(kAck, kCommandUs);
            return;
        case kWipe:
            area_.fill(0xFF);
            save();
            reply(kAck, kWipeUs);
            return;
        case kWrite:
            // The address is checked first, so kAreaBytes - address cannot wrap. For example,
            // address 20000 with 512 bytes fails because only 480 remain, and the request falls
            // through to a refusal.
            if (data_size > kBlockBytes || address > kAreaBytes || data_size > kAreaBytes - address)
                break;
            std::memcpy(area_.data() + address, data + 12, data_size);
            save();
            reply(kAck, kWriteUs);
            return;
        case kRead:
            reply(kAck, kCommandUs);
            // The stream starts 2 ms + 20 ms = 22 ms after the request, behind the
            // acknowledgement; 20480 / 512 gives 40 messages.
            model_.after_us(kCommandUs + kStreamGapUs, [this] {
                for (uint32_t at = 0; at < kAreaBytes; at += kBlockBytes) {
                    std::vector<uint8_t> out = message(kRead, at, area_.data() + at, kBlockBytes);
                    model_.send_frame(kChannel, out.data(), out.size());
                }
            });
            return;
        default:
            break;
    }
    reply(kNack, kCommandUs);
}

}  // namespace sim

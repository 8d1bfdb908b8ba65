// The co-processor's secure user-data area (intercom channel 6): 20480 bytes kept in its folder
// ("user_data.bin"), made on the first run. The main processor opens a backup session (init),
// then either reads the area or wipes it and writes it in blocks, and closes the session
// (deinit). Every message both ways is 524 bytes: command, address and data size as 32-bit
// little-endian words, then 512 data bytes. Each command is acknowledged (5) or refused (6);
// outside a session everything but init is refused. After acknowledging a read it leaves the
// main processor 20 ms to look at the acknowledgement, then streams the area as 40 read
// messages of 512 bytes at increasing addresses.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "nwp_model.h"

namespace sim {

class NwpUserData : public NwpModel::Channel {
   public:
    static constexpr uint8_t kChannel = 6;
    static constexpr size_t kAreaBytes = 20480;

    explicit NwpUserData(NwpModel& model);

    void on_frame(const uint8_t* data, size_t size) override;
    void on_reset() override { in_session_ = false; }

    const std::array<uint8_t, kAreaBytes>& area() const { return area_; }

   private:
    static std::vector<uint8_t> message(uint32_t cmd, uint32_t address, const uint8_t* data,
                                        uint32_t size);
    void reply(uint32_t cmd, uint64_t delay_us);
    void save();

    NwpModel& model_;
    std::filesystem::path path_;
    std::array<uint8_t, kAreaBytes> area_{};
    bool in_session_ = false;
};

}  // namespace sim

// The co-processor's controls (intercom channel 0): the three buttons, the five-position mode
// switch and the encoder are wired to it. It reports every change the board's controls make as
// one 4-byte report (device, filler, then the button and its action, the switch position, or
// the encoder's signed little-endian delta), and the switch's position after every sync, so
// that the main processor knows its mode from the start.
#pragma once

#include <cstdint>

#include "control/board_controls.h"
#include "nwp_model.h"

namespace sim {

class NwpInput : public NwpModel::Channel {
   public:
    static constexpr uint8_t kChannel = 0;
    static constexpr size_t kReportBytes = 4;

    explicit NwpInput(NwpModel& model);
    ~NwpInput() override;

    void on_frame(const uint8_t* data, size_t size) override;
    void on_linked() override;

   private:
    void on_control(const BoardControlEvent& event);
    void report(uint8_t device, uint8_t b2, uint8_t b3);

    NwpModel& model_;
    int listener_ = 0;
};

}  // namespace sim

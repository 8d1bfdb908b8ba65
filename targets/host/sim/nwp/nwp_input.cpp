/*
 * Turns board control events into 4-byte reports on channel 0. The listener is registered in the
 * constructor and removed in the destructor. on_linked resends the switch position after each
 * sync, so the main processor learns it without waiting for a change.
 */
#include "nwp_input.h"

namespace sim {

namespace {

// Device codes that go in the first byte of each report.
enum : uint8_t { kButton = 0, kSwitch = 1, kEncoder = 2 };
enum : uint8_t { kPress = 0, kRelease = 1 };

}  // namespace

NwpInput::NwpInput(NwpModel& model) : model_(model) {
    listener_ = board_controls_listen([this](const BoardControlEvent& e) { on_control(e); });
}

NwpInput::~NwpInput() {
    board_controls_unlisten(listener_);
}

void NwpInput::on_frame(const uint8_t*, size_t) {
    // Nothing comes this way from the main processor.
}

void NwpInput::on_linked() {
    report(kSwitch, uint8_t(board_switch_position()), 0);
}

void NwpInput::on_control(const BoardControlEvent& e) {
    switch (e.kind) {
        case BoardControlEvent::Button:
            report(kButton, uint8_t(e.button), e.pressed ? kPress : kRelease);
            break;
        case BoardControlEvent::Switch:
            report(kSwitch, uint8_t(e.position), 0);
            break;
        case BoardControlEvent::Encoder:
            // Steps are cut to 16 bits, low byte first: -3 becomes 0xFFFD, so b2 is 0xFD and b3 is
            // 0xFF.
            report(kEncoder, uint8_t(uint16_t(e.steps)), uint8_t(uint16_t(e.steps) >> 8));
            break;
    }
}

void NwpInput::report(uint8_t device, uint8_t b2, uint8_t b3) {
    // The second byte is always 0.
    const uint8_t frame[kReportBytes] = {device, 0, b2, b3};
    model_.send_frame(kChannel, frame, sizeof frame);
}

}  // namespace sim

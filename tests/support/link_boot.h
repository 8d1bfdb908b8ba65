// Booting the intercom link against the co-processor model, for tests and benchmarks (no test
// framework): on a firmware thread, a fresh board with the model on the wire, and the service
// started as start-up starts it.
#pragma once

#include <intercom/intercom.h>

#include <functional>
#include <memory>

#include "sim/nwp/nwp_model.h"

// The wiring, serial port and pins back to power-on, and a co-processor model on the wire
// (its state in "nwp" of the device-data folder).
std::unique_ptr<sim::NwpModel> link_board_reset();
// Starts IntercomSrv and returns its record (open: close it with vemi_record_close).
Intercom* link_service_start();
// Waits (board time) until the link is up and the transmit slot has been opened.
bool link_wait_up(Intercom* intercom, uint32_t timeout_ms = 3000);
// Polls cond every tick of board time until true or the time-out; true if it became true.
bool wait_for(const std::function<bool()>& cond, uint32_t timeout_ms);

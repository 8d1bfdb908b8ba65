// The intercom service booted against the co-processor model over the simulated wiring, for the
// link and channel tests: a fresh board per run, the model on the far end, the service thread
// started as the service table starts it, and the link's published events recorded.
#pragma once

#include <gtest/gtest.h>
#include <intercom/intercom.h>
#include <kernel/board.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "link_boot.h"
#include "sim/nwp/nwp_model.h"

struct LinkEvent {
    IntercomEventType type;
    bool is_in_sync;
    std::string message;
    uint32_t tick;
};

struct Link {
    sim::NwpWiring& wiring;
    sim::NwpModel& model;
    Intercom* intercom;
    std::vector<LinkEvent> events;

    int count(IntercomEventType type) const;
    bool has_error(const std::string& message) const;
    // Waits (board time) until the link is up and the transmit slot has been opened.
    bool wait_up(uint32_t timeout_ms = 3000);
};

struct LinkOptions {
    // Runs after the model is on the wire, before the service starts.
    std::function<void(sim::NwpWiring&, sim::NwpModel&)> before_start;
    bool wait_up = true;
    BoardClockMode clock = BoardClockVirtual;
};

// A test fixture with a device-data folder of its own.
class LinkTest : public ::testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override;
    // Boots the link inside a firmware run and calls body with it.
    void with_link(const std::function<void(Link&)>& body, const LinkOptions& options = {});

    std::filesystem::path data_dir;
};

// Records what arrives on a channel's receive callback.
struct Inbox {
    std::vector<std::vector<uint8_t>> frames;
    static void callback(const uint8_t* data, size_t size, void* context);
};

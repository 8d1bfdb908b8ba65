/*
 * Boots the intercom service for one test body. Each with_link call resets the simulated board and
 * gives the test a chance to adjust the co-processor model before the service starts. It then
 * subscribes record_event so that every event the intercom publishes from then on lands in
 * Link::events, optionally waits for the link, runs the body, and unsubscribes. SetUp gives every
 * test its own data folder, named from the process id and the test name, and TearDown deletes it.
 * count and has_error only read the recorded events.
 */
#include "link_fixture.h"

#include <unistd.h>
#include <vemi/core/pubsub.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include "firmware_run.h"
#include "hal/board_config.h"

int Link::count(IntercomEventType type) const {
    int n = 0;
    // Adds the comparison's bool, so each matching event adds 1.
    for (const LinkEvent& e : events) n += e.type == type;
    return n;
}

bool Link::has_error(const std::string& message) const {
    for (const LinkEvent& e : events)
        if (e.type == IntercomEventTypeError && e.message == message) return true;
    return false;
}

bool Link::wait_up(uint32_t timeout_ms) {
    return link_wait_up(intercom, timeout_ms);
}

void Inbox::callback(const uint8_t* data, size_t size, void* context) {
    static_cast<Inbox*>(context)->frames.emplace_back(data, data + size);
}

void LinkTest::SetUp() {
    data_dir = std::filesystem::temp_directory_path() /
               ("plim-intercom-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same pid and test name, so the firmware
    // starts on an empty data folder.
    std::filesystem::remove_all(data_dir);
    board_config_set_data_dir(data_dir.string());
}

void LinkTest::TearDown() {
    std::filesystem::remove_all(data_dir);
}

namespace {

void record_event(const void* message, void* context) {
    const auto* event = static_cast<const IntercomEvent*>(message);
    // The tick is board time at the moment the event is recorded. The message starts empty and
    // is_in_sync starts false, and only the field that belongs to the event's type is filled in.
    LinkEvent e{event->type, false, "", vemi_get_tick()};
    if (event->type == IntercomEventTypeError)
        e.message = event->message;
    else
        e.is_in_sync = event->is_in_sync;
    static_cast<Link*>(context)->events.push_back(e);
}

}  // namespace

void LinkTest::with_link(const std::function<void(Link&)>& body, const LinkOptions& options) {
    run_firmware(
        [&] {
            std::unique_ptr<sim::NwpModel> model = link_board_reset();
            if (options.before_start) options.before_start(sim::board_nwp_wiring(), *model);
            // The Link is built only after the before_start hook, so the hook sees the model
            // before the service talks to it.
            Link link{sim::board_nwp_wiring(), *model, link_service_start(), {}};
            VemiPubSubSubscription* subscription =
                vemi_pubsub_subscribe(intercom_get_pubsub(link.intercom), record_event, &link);
            if (options.wait_up) {
                // A fatal failure returns from this lambda, so body does not run.
                ASSERT_TRUE(link.wait_up()) << "the link did not come up";
            }
            body(link);
            vemi_pubsub_unsubscribe(intercom_get_pubsub(link.intercom), subscription);
            vemi_record_close(RECORD_INTERCOM);
        },
        {.kernel = {.clock = options.clock, .priority = 16}});
}

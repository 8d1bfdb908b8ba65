#include "link_fixture.h"

#include <unistd.h>
#include <vemi/core/kernel.h>
#include <vemi/core/pubsub.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>

#include "firmware_run.h"
#include "hal/board_config.h"
#include "hal/board_gpio.h"
#include "hal/board_serial.h"

int Link::count(IntercomEventType type) const {
    int n = 0;
    for (const LinkEvent& e : events) n += e.type == type;
    return n;
}

bool Link::has_error(const std::string& message) const {
    for (const LinkEvent& e : events)
        if (e.type == IntercomEventTypeError && e.message == message) return true;
    return false;
}

bool Link::wait_up(uint32_t timeout_ms) {
    if (!wait_for([&] { return intercom_is_in_sync(intercom); }, timeout_ms)) return false;
    vemi_delay_ms(101);  // the service opens the transmit slot 100 ms after the handshake
    return true;
}

bool wait_for(const std::function<bool()>& cond, uint32_t timeout_ms) {
    uint32_t start = vemi_get_tick();
    while (!cond()) {
        if (vemi_get_tick() - start >= timeout_ms) return false;
        vemi_delay_tick(1);
    }
    return true;
}

void Inbox::callback(const uint8_t* data, size_t size, void* context) {
    static_cast<Inbox*>(context)->frames.emplace_back(data, data + size);
}

void LinkTest::SetUp() {
    data_dir = std::filesystem::temp_directory_path() /
               ("plim-intercom-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(data_dir);
    board_config_set_data_dir(data_dir.string());
}

void LinkTest::TearDown() {
    std::filesystem::remove_all(data_dir);
}

namespace {

void record_event(const void* message, void* context) {
    const auto* event = static_cast<const IntercomEvent*>(message);
    LinkEvent e{event->type, false, "", vemi_get_tick()};
    if (event->type == IntercomEventTypeError)
        e.message = event->message;
    else
        e.is_in_sync = event->is_in_sync;
    static_cast<Link*>(context)->events.push_back(e);
}

}  // namespace

void LinkTest::with_link(const std::function<void(Link&)>& body, const LinkOptions& options) {
    run_firmware([&] {
        sim::NwpWiring& wiring = sim::board_nwp_wiring();
        wiring.reset_state();
        board_serial_reset();
        board_gpio_reset();
        sim::NwpModel model(wiring, board_config_data_path("nwp"));
        if (options.before_start) options.before_start(wiring, model);

        VemiThread* service = vemi_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
        vemi_thread_set_appid(service, "intercom");
        vemi_thread_start(service);
        Link link{wiring, model, static_cast<Intercom*>(vemi_record_open(RECORD_INTERCOM)), {}};
        VemiPubSubSubscription* subscription =
            vemi_pubsub_subscribe(intercom_get_pubsub(link.intercom), record_event, &link);
        if (options.wait_up) {
            ASSERT_TRUE(link.wait_up()) << "the link did not come up";
        }
        body(link);
        vemi_pubsub_unsubscribe(intercom_get_pubsub(link.intercom), subscription);
        vemi_record_close(RECORD_INTERCOM);
    });
}

// The USB-PD sink against the charger model at the far end of the USB-C cable: every contract
// path, checked on both sides: what crossed the CC wire (as the charger saw it) and what the
// sink reported to its owner. The owner here stands in for the power service: it serves the
// sink's queue, takes its reports, and asks for 9 V when a 5 V contract comes from a charger
// that offers more than one supply.

#include <gtest/gtest.h>
#include <power/power_usb_pd.h>
#include <vemi/core/event_loop.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include <string>
#include <vector>

#include "control/board_controls.h"
#include "firmware_run.h"

namespace {

constexpr uint32_t kReportEvent = 1u << 0;

// Message types as the charger sees them on the wire.
enum : uint8_t { kGoodCrc = 1, kAccept = 3, kReject = 4, kWait = 12, kNotSupported = 16 };
enum : uint8_t { kSourceCaps = 1, kRequest = 2, kSinkCaps = 4 };

struct Report {
    uint32_t mv;
    uint32_t ma;
    bool operator==(const Report& o) const { return mv == o.mv && ma == o.ma; }
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << r.mv << " mV/" << r.ma << " mA";
}

struct Owner {
    PowerUsbPd* pd = nullptr;
    VemiEventLoop* loop = nullptr;
    std::vector<Report> reports;
    bool follow_policy = true;
    bool take_reports = true;  // false: an owner too busy to take them
};

void on_report(uint32_t events, void* context) {
    auto* owner = static_cast<Owner*>(context);
    PowerUsbPdReport r;
    if (!owner->take_reports) return;
    if (!(events & kReportEvent) || !power_usb_pd_take_report(owner->pd, &r)) return;
    owner->reports.push_back({r.voltage_mv, r.current_ma});
    PowerUsbPdCapability caps;
    power_usb_pd_get_capabilities(owner->pd, &caps);
    if (owner->follow_policy && r.voltage_mv == 5000 && caps.cap_number > 1)
        power_usb_pd_request_power(owner->pd, 9000, 0);
}

int32_t owner_thread(void* context) {
    auto* owner = static_cast<Owner*>(context);
    owner->loop = vemi_event_loop_alloc();
    VemiMessageQueue* queue = nullptr;
    owner->pd = power_usb_pd_alloc(&queue);
    vemi_event_loop_subscribe_message_queue(owner->loop, queue, VemiEventLoopEventIn,
                                            power_usb_pd_msg_handler, owner->pd);
    vemi_event_loop_set_custom_event_callback(owner->loop, on_report, owner);
    power_usb_pd_set_report_event(owner->pd, owner->loop, kReportEvent);
    power_usb_pd_start(owner->pd);
    vemi_event_loop_run(owner->loop);
    vemi_event_loop_unsubscribe(owner->loop, queue);
    power_usb_pd_free(owner->pd);
    vemi_event_loop_free(owner->loop);
    return 0;
}

using Wire = std::vector<BoardPdWireRecord>;

bool is_message(const BoardPdWireRecord& r, BoardPdWireRecord::Kind from, uint8_t type, bool data) {
    return r.kind == from && r.type() == type && r.data() == data;
}

Wire messages(const Wire& wire, BoardPdWireRecord::Kind from, uint8_t type, bool data) {
    Wire out;
    for (const auto& r : wire)
        if (is_message(r, from, type, data)) out.push_back(r);
    return out;
}

Wire requests(const Wire& wire) {
    return messages(wire, BoardPdWireRecord::FromDevice, kRequest, true);
}

std::vector<uint32_t> vbus_steps(const Wire& wire) {
    std::vector<uint32_t> out;
    for (const auto& r : wire)
        if (r.kind == BoardPdWireRecord::Vbus) out.push_back(r.vbus_mv);
    return out;
}

// Every message is acknowledged at once with its own MessageID, and the device numbers its
// messages 0, 1, 2 ... from the start of the trace and again after each hard or soft reset.
void expect_sound_protocol(const Wire& wire) {
    int expected_device_id = 0;
    for (size_t i = 0; i < wire.size(); i++) {
        const auto& r = wire[i];
        if (r.kind == BoardPdWireRecord::HardResetFromCharger) expected_device_id = 0;
        bool message =
            r.kind == BoardPdWireRecord::FromCharger || r.kind == BoardPdWireRecord::FromDevice;
        if (!message || (r.type() == kGoodCrc && !r.data())) continue;
        // The charger's Soft_Reset starts the device's numbering over too.
        if (r.kind == BoardPdWireRecord::FromCharger && r.type() == 13 && !r.data())
            expected_device_id = 0;
        auto other = r.kind == BoardPdWireRecord::FromCharger ? BoardPdWireRecord::FromDevice
                                                              : BoardPdWireRecord::FromCharger;
        size_t next = i + 1;
        while (next < wire.size() && wire[next].kind == BoardPdWireRecord::Vbus) next++;
        ASSERT_LT(next, wire.size()) << "message " << i << " was never acknowledged";
        EXPECT_TRUE(is_message(wire[next], other, kGoodCrc, false))
            << "message " << i << " (type " << int(r.type()) << ") answered by type "
            << int(wire[next].type());
        EXPECT_EQ(wire[next].message_id(), r.message_id()) << "GoodCRC of message " << i;
        if (r.kind == BoardPdWireRecord::FromDevice) {
            EXPECT_EQ(r.message_id(), expected_device_id % 8) << "device message " << i;
            expected_device_id++;
        }
    }
}

uint32_t rdo_position(uint32_t rdo) {
    return rdo >> 28;
}

class UsbPdTest : public ::testing::Test {
   protected:
    void SetUp() override { board_controls_reset(); }
    void TearDown() override { board_controls_reset(); }

    // The sink's owner running on the virtual clock; body gets it once the port is started.
    void run(const std::function<void(Owner&)>& body, bool follow_policy = true) {
        run_firmware([&] {
            Owner owner;
            owner.follow_policy = follow_policy;
            VemiThread* thread = vemi_thread_alloc_ex("PowerSrv", 4096, owner_thread, &owner);
            vemi_thread_start(thread);
            vemi_delay_ms(10);
            body(owner);
            vemi_event_loop_stop(owner.loop);
            vemi_thread_join(thread);
            vemi_thread_free(thread);
        });
    }

    PowerUsbPdCapability caps(Owner& owner) {
        PowerUsbPdCapability c;
        power_usb_pd_get_capabilities(owner.pd, &c);
        return c;
    }
};

const BoardPdSupply k5V3A{false, 5000, 5000, 3000};
const BoardPdSupply k9V2A{false, 9000, 9000, 2000};
const BoardPdSupply kPps{true, 3300, 11000, 3000};

BoardCharger charger(std::vector<BoardPdSupply> supplies, uint8_t rp_level = 3) {
    BoardCharger c;
    c.supplies = std::move(supplies);
    c.rp_level = rp_level;
    return c;
}

TEST_F(UsbPdTest, NineVoltChargerEndsAtNineVoltsTwoAmps) {
    run([&](Owner& owner) {
        board_usb_plug(charger({k5V3A, k9V2A}, 2));
        vemi_delay_ms(1000);
        EXPECT_EQ(owner.reports, (std::vector<Report>{{5000, 1500}, {5000, 3000}, {9000, 2000}}));
        Wire wire = board_usb_pd_trace();
        Wire req = requests(wire);
        ASSERT_EQ(req.size(), 2u);
        EXPECT_EQ(rdo_position(req[0].objects[0]), 1u);
        EXPECT_EQ((req[0].objects[0] >> 10) & 0x3FF, 300u);  // operating current 3 A
        EXPECT_EQ(req[0].objects[0] & 0x3FF, 300u);          // maximum current 3 A
        EXPECT_EQ(rdo_position(req[1].objects[0]), 2u);
        EXPECT_EQ((req[1].objects[0] >> 10) & 0x3FF, 200u);
        EXPECT_EQ(req[1].objects[0] & (3u << 24), 3u << 24);  // USB comms, no suspend
        EXPECT_EQ(req[0].revision(), 2);                      // 3.0 framing
        expect_sound_protocol(wire);
        EXPECT_EQ(vbus_steps(wire), (std::vector<uint32_t>{5000, 5000, 9000}));
        EXPECT_EQ(board_usb_vbus_mv(), 9000u);
        PowerUsbPdCapability c = caps(owner);
        EXPECT_EQ(c.cap_number, 2);
        EXPECT_EQ(c.cap_id_current, 2);
        EXPECT_EQ(c.cc_line, 1);
        EXPECT_EQ(c.passive_mode_current, 1500u);
        EXPECT_EQ(c.caps[1].voltage_max, 9000u);
        EXPECT_EQ(c.caps[1].current_max, 2000u);
    });
}

TEST_F(UsbPdTest, FiveVoltOnlyChargerGetsOneRequest) {
    run([&](Owner& owner) {
        board_usb_plug(charger({k5V3A}));
        vemi_delay_ms(1000);
        EXPECT_EQ(owner.reports, (std::vector<Report>{{5000, 3000}, {5000, 3000}}));
        Wire wire = board_usb_pd_trace();
        ASSERT_EQ(requests(wire).size(), 1u);
        expect_sound_protocol(wire);
        EXPECT_EQ(caps(owner).cap_id_current, 1);
    });
}

TEST_F(UsbPdTest, ProgrammableContractIsKeptAliveQuietly) {
    run([&](Owner& owner) {
        board_usb_plug(charger({k5V3A, kPps}));
        vemi_delay_ms(35000);
        EXPECT_EQ(owner.reports, (std::vector<Report>{{5000, 3000}, {5000, 3000}, {9000, 3000}}));
        Wire wire = board_usb_pd_trace();
        Wire req = requests(wire);
        // 5 V, 9 V programmable, and a renewal every 10 s: the charger never times it out.
        ASSERT_EQ(req.size(), 5u);
        uint32_t pps = req[1].objects[0];
        EXPECT_EQ(rdo_position(pps), 2u);
        EXPECT_EQ((pps >> 9) & 0xFFF, 9000u / 20);
        EXPECT_EQ(pps & 0x7F, 3000u / 50);
        for (size_t i = 2; i < req.size(); i++) {
            EXPECT_EQ(req[i].objects[0], pps) << "renewal " << i;
            EXPECT_NEAR(double(req[i].time_us - req[i - 1].time_us), 10e6, 5e3) << i;
        }
        EXPECT_TRUE(messages(wire, BoardPdWireRecord::HardResetFromCharger, 0, false).empty());
        expect_sound_protocol(wire);
        EXPECT_EQ(board_usb_vbus_mv(), 9000u);
    });
}

TEST_F(UsbPdTest, RevisionTwoChargerIsAnsweredInRevisionTwoFraming) {
    run([&](Owner& owner) {
        BoardCharger c = charger({k5V3A, k9V2A, kPps});
        c.revision = 2;
        board_usb_plug(c);
        vemi_delay_ms(1000);
        EXPECT_EQ(owner.reports.back(), (Report{9000, 2000}));
        Wire wire = board_usb_pd_trace();
        // No programmable supplies before 3.0.
        Wire offered = messages(wire, BoardPdWireRecord::FromCharger, kSourceCaps, true);
        ASSERT_FALSE(offered.empty());
        EXPECT_EQ(offered[0].objects.size(), 2u);
        for (const auto& r : wire)
            if (r.kind == BoardPdWireRecord::FromDevice) {
                EXPECT_EQ(r.revision(), 1);
            }
        expect_sound_protocol(wire);
    });
}

// A charger that refuses or puts off the 9 V request: the 5 V contract stays, nothing is sent
// again, and the owner hears nothing more.
TEST_F(UsbPdTest, RefusedRequestKeepsTheContract) {
    for (auto [answer, type] :
         {std::pair{BoardPdAnswer::Reject, kReject}, std::pair{BoardPdAnswer::Wait, kWait}}) {
        SCOPED_TRACE(type == kReject ? "Reject" : "Wait");
        board_controls_reset();
        run([&](Owner& owner) {
            BoardCharger c = charger({k5V3A, k9V2A});
            c.answer = answer;
            board_usb_plug(c);
            vemi_delay_ms(2000);
            EXPECT_EQ(owner.reports, (std::vector<Report>{{5000, 3000}, {5000, 3000}}));
            Wire wire = board_usb_pd_trace();
            EXPECT_EQ(requests(wire).size(), 2u);
            EXPECT_EQ(messages(wire, BoardPdWireRecord::FromCharger, type, false).size(), 1u);
            EXPECT_TRUE(
                messages(wire, BoardPdWireRecord::FromDevice, kNotSupported, false).empty());
            EXPECT_TRUE(messages(wire, BoardPdWireRecord::FromDevice, kReject, false).empty());
            expect_sound_protocol(wire);
            EXPECT_EQ(caps(owner).cap_id_current, 1);
            EXPECT_EQ(board_usb_vbus_mv(), 5000u);
        });
    }
}

TEST_F(UsbPdTest, ChargerThatNeverAnswersLeavesTheTypeCLimit) {
    run([&](Owner& owner) {
        // A plain Type-C charger: no PD at all.
        BoardCharger plain = charger({k5V3A}, 2);
        plain.pd = false;
        board_usb_plug(plain);
        vemi_delay_ms(2000);
        EXPECT_EQ(owner.reports, (std::vector<Report>{{5000, 1500}}));
        EXPECT_TRUE(requests(board_usb_pd_trace()).empty());

        // One that takes the 9 V request and never answers it: 5 V stays.
        board_usb_unplug();
        vemi_delay_ms(600);
        board_usb_pd_trace_clear();
        owner.reports.clear();
        BoardCharger silent = charger({k5V3A, k9V2A});
        silent.answer = BoardPdAnswer::Silent;
        board_usb_plug(silent);
        vemi_delay_ms(2000);
        EXPECT_EQ(owner.reports.back(), (Report{5000, 3000}));
        EXPECT_EQ(requests(board_usb_pd_trace()).size(), 2u);
        EXPECT_EQ(caps(owner).cap_id_current, 1);
    });
}

TEST_F(UsbPdTest, HardResetStartsOverFromFiveVolts) {
    run([&](Owner& owner) {
        board_usb_plug(charger({k5V3A, k9V2A}, 2));
        vemi_delay_ms(1000);
        ASSERT_EQ(owner.reports.back(), (Report{9000, 2000}));
        owner.reports.clear();
        board_usb_pd_trace_clear();
        board_usb_hard_reset();
        vemi_delay_ms(5);
        // At once: back to the Type-C limit, the old capabilities gone.
        EXPECT_EQ(owner.reports, (std::vector<Report>{{5000, 1500}}));
        EXPECT_EQ(caps(owner).cap_number, 0);
        EXPECT_EQ(caps(owner).cap_id_current, 0);
        vemi_delay_ms(2000);
        EXPECT_EQ(owner.reports, (std::vector<Report>{{5000, 1500}, {5000, 3000}, {9000, 2000}}));
        Wire wire = board_usb_pd_trace();
        EXPECT_EQ(vbus_steps(wire), (std::vector<uint32_t>{0, 5000, 5000, 9000}));
        EXPECT_EQ(requests(wire).size(), 2u);
        expect_sound_protocol(wire);
        EXPECT_NE(firmware_log().find("HRST"), std::string::npos);
    });
}

TEST_F(UsbPdTest, ThreeHardResetsInARowFallBackToTypeC) {
    run([&](Owner& owner) {
        board_usb_plug(charger({k5V3A, k9V2A}, 2));
        vemi_delay_ms(1000);
        for (int i = 0; i < 3; i++) {
            board_usb_hard_reset();
            vemi_delay_ms(100);  // within the charger's recovery: no contract in between
        }
        owner.reports.clear();
        board_usb_pd_trace_clear();
        vemi_delay_ms(10000);
        // The charger keeps offering; the device no longer listens.
        Wire wire = board_usb_pd_trace();
        EXPECT_FALSE(messages(wire, BoardPdWireRecord::FromCharger, kSourceCaps, true).empty());
        EXPECT_TRUE(messages(wire, BoardPdWireRecord::FromDevice, kGoodCrc, false).empty());
        EXPECT_TRUE(requests(wire).empty());
        EXPECT_TRUE(owner.reports.empty());
        EXPECT_EQ(caps(owner).cap_number, 0);
        EXPECT_NE(firmware_log().find("Fallback to passive mode"), std::string::npos);
    });
}

// A contract in between starts the count again: two resets, a contract, two more resets still
// negotiate.
TEST_F(UsbPdTest, ContractResetsTheHardResetCount) {
    run([&](Owner& owner) {
        board_usb_plug(charger({k5V3A, k9V2A}, 2));
        vemi_delay_ms(1000);
        for (int round = 0; round < 2; round++) {
            board_usb_hard_reset();
            vemi_delay_ms(100);
            board_usb_hard_reset();
            vemi_delay_ms(2000);
            EXPECT_EQ(owner.reports.back(), (Report{9000, 2000})) << "round " << round;
        }
        EXPECT_EQ(firmware_log().find("Fallback to passive mode"), std::string::npos);
    });
}

TEST_F(UsbPdTest, SoftResetIsAcceptedAndNegotiatedAgain) {
    run([&](Owner& owner) {
        board_usb_plug(charger({k5V3A, k9V2A}));
        vemi_delay_ms(1000);
        board_usb_pd_trace_clear();
        owner.reports.clear();
        board_usb_soft_reset();
        vemi_delay_ms(1000);
        Wire wire = board_usb_pd_trace();
        Wire accepted = messages(wire, BoardPdWireRecord::FromDevice, kAccept, false);
        ASSERT_EQ(accepted.size(), 1u);
        EXPECT_EQ(accepted[0].message_id(), 0);
        EXPECT_TRUE(messages(wire, BoardPdWireRecord::FromDevice, kNotSupported, false).empty());
        EXPECT_EQ(requests(wire).size(), 2u);
        expect_sound_protocol(wire);
        EXPECT_EQ(owner.reports, (std::vector<Report>{{5000, 3000}, {9000, 2000}}));
    });
}

TEST_F(UsbPdTest, DetachAndReattachFlipped) {
    run([&](Owner& owner) {
        board_usb_plug(charger({k5V3A, k9V2A}));
        vemi_delay_ms(1000);
        board_usb_unplug();
        vemi_delay_ms(600);  // the detectors are looked at again within 500 ms
        EXPECT_EQ(owner.reports.back(), (Report{5000, 500}));
        EXPECT_EQ(caps(owner).cc_line, 0);
        EXPECT_EQ(caps(owner).cap_number, 0);
        owner.reports.clear();
        board_usb_pd_trace_clear();
        board_usb_plug(charger({k5V3A, k9V2A}, 2), true);
        vemi_delay_ms(1500);
        EXPECT_EQ(owner.reports, (std::vector<Report>{{5000, 1500}, {5000, 3000}, {9000, 2000}}));
        EXPECT_EQ(caps(owner).cc_line, 2);
        expect_sound_protocol(board_usb_pd_trace());
    });
}

TEST_F(UsbPdTest, ChargerAsksForTheSinkCapabilities) {
    run([&](Owner&) {
        board_usb_plug(charger({k5V3A, k9V2A}));
        vemi_delay_ms(1000);
        board_usb_ask_sink_capabilities();
        vemi_delay_ms(100);
        Wire sink = messages(board_usb_pd_trace(), BoardPdWireRecord::FromDevice, kSinkCaps, true);
        ASSERT_EQ(sink.size(), 1u);
        EXPECT_EQ(sink[0].objects, (std::vector<uint32_t>{0x0401912C, 0x0402D12C}));
    });
}

// A message as a 3.0 charger frames it: header (source, DFP), then the data objects.
std::vector<uint8_t> raw_message(uint8_t type, uint8_t id, const std::vector<uint32_t>& objects,
                                 size_t claimed_objects) {
    uint16_t head = uint16_t(type | 1u << 5 | 2u << 6 | 1u << 8 | id << 9 | claimed_objects << 12);
    std::vector<uint8_t> bytes = {uint8_t(head), uint8_t(head >> 8)};
    for (uint32_t o : objects)
        for (int i = 0; i < 4; i++) bytes.push_back(uint8_t(o >> (8 * i)));
    return bytes;
}

// A charger that sends the same MessageID twice (its GoodCRC was lost, say): the device
// acknowledges both and acts once.
TEST_F(UsbPdTest, RepeatedMessageIdIsAcknowledgedButTakenOnce) {
    run([&](Owner&) {
        board_usb_plug(charger({k5V3A, k9V2A}));
        vemi_delay_ms(1000);
        board_usb_pd_trace_clear();
        std::vector<uint8_t> ask = raw_message(8 /* Get_Sink_Cap */, 5, {}, 0);
        board_usb_pd_send_raw(ask);
        vemi_delay_ms(20);
        board_usb_pd_send_raw(ask);
        vemi_delay_ms(20);
        Wire wire = board_usb_pd_trace();
        EXPECT_EQ(messages(wire, BoardPdWireRecord::FromDevice, kSinkCaps, true).size(), 1u);
        Wire acks = messages(wire, BoardPdWireRecord::FromDevice, kGoodCrc, false);
        ASSERT_GE(acks.size(), 2u);
        EXPECT_EQ(acks[0].message_id(), 5);
        EXPECT_EQ(acks[1].message_id(), 5);
    });
}

// A message shorter than its header says is acknowledged (it arrived intact) but not parsed:
// no capability is taken from bytes that never came.
TEST_F(UsbPdTest, MessageShorterThanItsHeaderIsDropped) {
    run([&](Owner& owner) {
        BoardCharger plain = charger({k5V3A});
        plain.pd = false;
        board_usb_plug(plain);
        vemi_delay_ms(100);
        board_usb_pd_send_raw(raw_message(kSourceCaps, 0, {0x0001912C}, 2));
        vemi_delay_ms(100);
        Wire wire = board_usb_pd_trace();
        EXPECT_EQ(messages(wire, BoardPdWireRecord::FromDevice, kGoodCrc, false).size(), 1u);
        EXPECT_TRUE(requests(wire).empty());
        EXPECT_EQ(caps(owner).cap_number, 0);
        // The same capabilities, whole, are taken.
        board_usb_pd_send_raw(raw_message(kSourceCaps, 1, {0x0001912C}, 1));
        vemi_delay_ms(100);
        EXPECT_EQ(requests(board_usb_pd_trace()).size(), 1u);
        EXPECT_EQ(caps(owner).cap_number, 1);
    });
}

// A renewal of a programmable contract that the charger leaves unanswered, refuses or puts
// off must not swallow the PS_RDY of the next contract.
TEST_F(UsbPdTest, UnansweredRenewalDoesNotHideTheNextContract) {
    const std::pair<BoardPdAnswer, uint32_t> cases[] = {
        {BoardPdAnswer::Silent, 7000}, {BoardPdAnswer::Reject, 8000}, {BoardPdAnswer::Wait, 6000}};
    run([&](Owner& owner) {
        board_usb_plug(charger({k5V3A, kPps}));
        vemi_delay_ms(1000);
        ASSERT_EQ(owner.reports.back(), (Report{9000, 3000}));
        for (auto [answer, mv] : cases) {
            SCOPED_TRACE(mv);
            board_usb_set_answer(answer);
            size_t before = requests(board_usb_pd_trace()).size();
            vemi_delay_ms(10000);  // one renewal goes out
            ASSERT_EQ(requests(board_usb_pd_trace()).size(), before + 1);
            board_usb_set_answer(BoardPdAnswer::Accept);
            power_usb_pd_request_power(owner.pd, mv, 0);
            vemi_delay_ms(100);
            EXPECT_EQ(owner.reports.back(), (Report{mv, 3000}));
        }
    });
}

// An owner that takes its reports late finds the newest one, once; the sink went on meanwhile.
TEST_F(UsbPdTest, LateOwnerFindsTheNewestReport) {
    run([&](Owner& owner) {
        owner.take_reports = false;
        board_usb_plug(charger({k5V3A, k9V2A}));
        vemi_delay_ms(1000);
        board_usb_unplug();
        vemi_delay_ms(600);
        BoardCharger plain = charger({k5V3A}, 2);
        plain.pd = false;
        board_usb_plug(plain);
        vemi_delay_ms(600);
        PowerUsbPdReport r{};
        ASSERT_TRUE(power_usb_pd_take_report(owner.pd, &r));
        EXPECT_EQ((Report{r.voltage_mv, r.current_ma}), (Report{5000, 1500}));
        EXPECT_FALSE(power_usb_pd_take_report(owner.pd, &r));
        EXPECT_EQ(requests(board_usb_pd_trace()).size(), 1u);  // 5 V; no owner asked for 9 V
    });
}

TEST_F(UsbPdTest, TypeCCurrentChangeWithoutContractIsReported) {
    run([&](Owner& owner) {
        BoardCharger plain = charger({k5V3A}, 1);
        plain.pd = false;
        board_usb_plug(plain);
        vemi_delay_ms(100);
        board_usb_set_rp_level(3);
        vemi_delay_ms(600);
        EXPECT_EQ(owner.reports, (std::vector<Report>{{5000, 500}, {5000, 3000}}));
        EXPECT_EQ(caps(owner).passive_mode_current, 3000u);
    });
}

}  // namespace

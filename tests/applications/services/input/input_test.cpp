// The input service against the co-processor model: a person's presses, switch moves and
// encoder turns on the host board's controls, through the intercom, to the events the firmware
// publishes, timed on the virtual clock.

#include <gtest/gtest.h>
#include <input/input.h>
#include <kernel/board.h>
#include <vemi/core/pubsub.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include <string>
#include <thread>
#include <vector>

#include "control/board_controls.h"
#include "firmware_run.h"
#include "link_fixture.h"
#include "shell_driver.h"

namespace {

struct Seen {
    InputKey key;
    InputType type;
    uint32_t sequence;
    uint32_t tick;
};

struct Rig {
    Link& link;
    Input* input;
    std::vector<Seen> events;

    // The events of one key, in order.
    std::vector<Seen> of(InputKey key) const {
        std::vector<Seen> out;
        for (const Seen& s : events)
            if (s.key == key) out.push_back(s);
        return out;
    }
    std::vector<InputType> types(InputKey key) const {
        std::vector<InputType> out;
        for (const Seen& s : of(key)) out.push_back(s.type);
        return out;
    }
};

void record(const void* message, void* context) {
    const auto* e = static_cast<const InputEvent*>(message);
    static_cast<Rig*>(context)->events.push_back(
        {InputKey(e->key), InputType(e->type), e->sequence_number, vemi_get_tick()});
}

class InputTest : public LinkTest {
   protected:
    void SetUp() override {
        LinkTest::SetUp();
        board_controls_reset();
    }
    void TearDown() override {
        board_controls_reset();
        LinkTest::TearDown();
    }

    // The link up, the input service started as the service table starts it, its events
    // recorded from the moment it publishes them; the switch report of the first sync is
    // already handled and forgotten.
    void with_input(const std::function<void(Rig&)>& body, const LinkOptions& options = {}) {
        LinkOptions started = options;
        started.wait_up = false;  // the service starts before the link is up, as at boot
        with_link(
            [&](Link& link) {
                VemiThread* thread =
                    vemi_thread_alloc_service("InputSrv", 1024, input_srv, nullptr);
                vemi_thread_set_appid(thread, "input");
                vemi_thread_start(thread);
                Rig rig{link, static_cast<Input*>(vemi_record_open(RECORD_INPUT)), {}};
                auto* pubsub = static_cast<VemiPubSub*>(vemi_record_open(RECORD_INPUT_EVENTS));
                VemiPubSubSubscription* s = vemi_pubsub_subscribe(pubsub, record, &rig);
                ASSERT_TRUE(link.wait_up()) << "the link did not come up";
                vemi_delay_ms(50);
                startup_events = rig.events;
                rig.events.clear();
                body(rig);
                vemi_pubsub_unsubscribe(pubsub, s);
                vemi_record_close(RECORD_INPUT_EVENTS);
                vemi_record_close(RECORD_INPUT);
            },
            started);
    }

    std::vector<Seen> startup_events;
};

const std::vector<InputType> kClick = {InputTypePress, InputTypeShort, InputTypeRelease};

// How long a button is held, and the events with their times after the press. The long press
// and the repeats are timed by the service from the press itself; the release comes when the
// co-processor's report of it does, within a millisecond of the hold.
struct HoldCase {
    uint32_t hold_ms;
    std::vector<InputType> types;
    std::vector<uint32_t> after_press_ms;
};

TEST_F(InputTest, ButtonHoldTimesGiveShortLongAndRepeats) {
    const HoldCase cases[] = {
        {100, kClick, {0, 100, 100}},
        {280, kClick, {0, 280, 280}},
        {320, {InputTypePress, InputTypeLong, InputTypeRelease}, {0, 300, 320}},
        {1000,
         {InputTypePress, InputTypeLong, InputTypeRepeat, InputTypeRepeat, InputTypeRepeat,
          InputTypeRepeat, InputTypeRelease},
         {0, 300, 450, 600, 750, 900, 1000}},
    };
    with_input([&](Rig& rig) {
        for (const HoldCase& c : cases) {
            SCOPED_TRACE("held " + std::to_string(c.hold_ms) + " ms");
            rig.events.clear();
            board_button_press(BoardButton::Ok);
            vemi_delay_ms(c.hold_ms);
            board_button_release(BoardButton::Ok);
            vemi_delay_ms(200);
            EXPECT_EQ(rig.types(InputKeyOk), c.types);
            std::vector<Seen> seen = rig.of(InputKeyOk);
            ASSERT_EQ(seen.size(), c.after_press_ms.size());
            for (size_t i = 0; i < seen.size(); i++) {
                uint32_t after = seen[i].tick - seen[0].tick;
                bool released = seen[i].type == InputTypeShort || seen[i].type == InputTypeRelease;
                if (released) {
                    EXPECT_NEAR(after, c.after_press_ms[i], 1) << "event " << i;
                } else {
                    EXPECT_EQ(after, c.after_press_ms[i]) << "event " << i;
                }
                EXPECT_EQ(seen[i].sequence, seen[0].sequence) << "event " << i;
            }
            EXPECT_EQ(rig.events.size(), seen.size()) << "events of other keys";
        }
    });
}

TEST_F(InputTest, EveryPressTakesTheNextSequenceNumberAcrossKeys) {
    with_input([](Rig& rig) {
        board_button_press(BoardButton::Back);
        vemi_delay_ms(20);
        board_button_press(BoardButton::Start);  // overlaps the Back press
        vemi_delay_ms(20);
        board_button_release(BoardButton::Back);
        board_button_release(BoardButton::Start);
        vemi_delay_ms(20);
        board_encoder_turn(1);
        vemi_delay_ms(20);
        std::vector<Seen> back = rig.of(InputKeyBack), start = rig.of(InputKeyStart),
                          up = rig.of(InputKeyUp);
        ASSERT_EQ(back.size(), 3u);
        ASSERT_EQ(start.size(), 3u);
        ASSERT_EQ(up.size(), 3u);
        EXPECT_EQ(start[0].sequence, back[0].sequence + 1);
        EXPECT_EQ(up[0].sequence, start[0].sequence + 1);
        for (const Seen& s : back) EXPECT_EQ(s.sequence, back[0].sequence);
        for (const Seen& s : start) EXPECT_EQ(s.sequence, start[0].sequence);
    });
}

// The panel drives the controls from a host thread of its own, outside the firmware's CPU.
TEST_F(InputTest, ControlsWorkFromAHostThread) {
    with_input([](Rig& rig) {
        kernel_host_wait_begin();
        std::thread panel([] {
            board_button_press(BoardButton::Start);
            board_button_release(BoardButton::Start);
            board_switch_set(BoardSwitch::Off);
        });
        panel.join();
        kernel_host_wait_end();
        vemi_delay_ms(20);
        EXPECT_EQ(rig.types(InputKeyStart), kClick);
        EXPECT_EQ(rig.types(InputKeyOff), kClick);
        EXPECT_EQ(input_get_absolute_state(rig.input).switch_position, InputSwitchPositionOff);
    });
}

TEST_F(InputTest, AbsoluteStateFollowsButtonsAndSwitch) {
    with_input([](Rig& rig) {
        InputAbsoluteState s = input_get_absolute_state(rig.input);
        EXPECT_EQ(s.buttons, 0);
        EXPECT_EQ(s.switch_position, InputSwitchPositionPlim);

        board_button_press(BoardButton::Ok);
        board_button_press(BoardButton::Start);
        board_switch_set(BoardSwitch::Apps);
        vemi_delay_ms(20);
        s = input_get_absolute_state(rig.input);
        EXPECT_EQ(s.buttons, InputButtonMaskOk | InputButtonMaskStart);
        EXPECT_EQ(s.switch_position, InputSwitchPositionApps);
        EXPECT_EQ(rig.types(InputKeyApps), kClick);

        board_button_release(BoardButton::Ok);
        vemi_delay_ms(20);
        s = input_get_absolute_state(rig.input);
        EXPECT_EQ(s.buttons, InputButtonMaskStart);
    });
}

TEST_F(InputTest, EncoderGivesOneToggleAReportWhateverTheDelta) {
    with_input([](Rig& rig) {
        board_encoder_turn(3);
        vemi_delay_ms(20);
        board_encoder_turn(-1);
        vemi_delay_ms(20);
        EXPECT_EQ(rig.types(InputKeyUp), kClick);
        EXPECT_EQ(rig.types(InputKeyDown), kClick);
        ASSERT_EQ(rig.events.size(), 6u);
        EXPECT_EQ(rig.events[0].key, InputKeyUp);
        EXPECT_EQ(rig.events[3].key, InputKeyDown);
    });
}

TEST_F(InputTest, SwitchPositionArrivesAfterEverySync) {
    LinkOptions options;
    options.before_start = [](sim::NwpWiring&, sim::NwpModel&) {
        board_switch_set(BoardSwitch::Settings);
    };
    with_input(
        [&](Rig& rig) {
            std::vector<InputType> at_start;
            for (const Seen& s : startup_events)
                if (s.key == InputKeySettings) at_start.push_back(s.type);
            EXPECT_EQ(at_start, kClick);
            EXPECT_EQ(input_get_absolute_state(rig.input).switch_position,
                      InputSwitchPositionSettings);

            rig.link.model.request_resync();
            ASSERT_TRUE(rig.link.wait_up());
            vemi_delay_ms(100);
            EXPECT_EQ(rig.types(InputKeySettings), kClick);
        },
        options);
}

// Event bits raised before the service thread runs are handled together: a press and release
// give one click, and switch moves end where the last one went, whatever the key order.
TEST_F(InputTest, MergedPostsEndOnTheLatestSwitchPosition) {
    with_input([](Rig& rig) {
        // The test thread keeps the CPU until it waits: these all reach the service at once.
        input_key_toggle(rig.input, InputKeyCustom);
        input_key_toggle(rig.input, InputKeyPlim);
        input_key_press(rig.input, InputKeyOk);
        input_key_release(rig.input, InputKeyOk);
        vemi_delay_ms(20);
        EXPECT_EQ(rig.types(InputKeyOk), kClick);
        ASSERT_FALSE(rig.events.empty());
        EXPECT_EQ(rig.events.back().key, InputKeyPlim);
        EXPECT_EQ(input_get_absolute_state(rig.input).switch_position, InputSwitchPositionPlim);

        rig.events.clear();
        input_key_toggle(rig.input, InputKeySettings);
        input_key_toggle(rig.input, InputKeyOff);
        vemi_delay_ms(20);
        EXPECT_EQ(rig.events.back().key, InputKeyOff);
        EXPECT_EQ(input_get_absolute_state(rig.input).switch_position, InputSwitchPositionOff);
    });
}

// Reports a sound co-processor never sends change nothing.
TEST_F(InputTest, MalformedReportsAreNotProcessed) {
    const std::vector<std::vector<uint8_t>> reports = {
        {0, 0, 0},        // too short
        {0, 0, 0, 0, 0},  // too long
        {3, 0, 0, 0},     // no such device
        {0, 0, 3, 0},     // no such button
        {0, 0, 0, 2},     // no such action
        {1, 0, 5, 0},     // no such switch position
        {2, 0, 0, 0},     // an encoder that did not move
    };
    with_input([&](Rig& rig) {
        for (const auto& r : reports) rig.link.model.send_frame(0, r.data(), r.size());
        vemi_delay_ms(50);
        EXPECT_TRUE(rig.events.empty());
        InputAbsoluteState s = input_get_absolute_state(rig.input);
        EXPECT_EQ(s.buttons, 0);
        EXPECT_EQ(s.switch_position, InputSwitchPositionPlim);
        // A sound report after them still gets through.
        board_encoder_turn(-2);
        vemi_delay_ms(20);
        EXPECT_EQ(rig.types(InputKeyDown), kClick);
    });
}

TEST(InputNames, NamesAndOutOfRange) {
    EXPECT_STREQ(input_get_key_name(InputKeyUp), "InputKeyUp");
    EXPECT_STREQ(input_get_key_name(InputKeyCustom), "InputKeyCustom");
    EXPECT_STREQ(input_get_key_name(InputKeySettings), "InputKeySettings");
    EXPECT_STREQ(input_get_key_name(InputKeyMAX), "InputKeyUp");
    EXPECT_STREQ(input_get_type_name(InputTypeRepeat), "InputTypeRepeat");
    EXPECT_STREQ(input_get_type_name(InputType(200)), "InputTypePress");
}

TEST_F(InputTest, CommandSendsAndDumps) {
    with_input([](Rig& rig) {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "input", CliCommandFlagDefault, input_cli, nullptr);
        {
            ShellDriver shell(registry);
            std::string out = shell.type("input send InputKeyOk InputTypeLong\r");
            ASSERT_EQ(rig.events.size(), 1u) << out;
            EXPECT_EQ(rig.events[0].key, InputKeyOk);
            EXPECT_EQ(rig.events[0].type, InputTypeLong);
            EXPECT_EQ(rig.events[0].sequence, 0u);
            EXPECT_EQ(input_get_absolute_state(rig.input).buttons, 0);

            for (const char* wrong : {"input\r", "input send InputKeyOk\r",
                                      "input send InputKeyNone InputTypeLong\r"}) {
                out = shell.type(wrong);
                EXPECT_NE(out.find("Usage: input <command>"), std::string::npos) << wrong;
                EXPECT_NE(out.find("send <key> <type> - Inject input"), std::string::npos);
            }
            EXPECT_EQ(rig.events.size(), 1u);

            out = shell.type("input dump\r");
            EXPECT_NE(out.find("Press CTRL+C to stop"), std::string::npos);
            board_button_press(BoardButton::Back);
            vemi_delay_ms(500);
            board_button_release(BoardButton::Back);
            out = shell.settle();
            vemi_delay_ms(200);
            out += shell.type("\x03");
            vemi_delay_ms(200);  // the command looks for Ctrl+C every 100 ms
            EXPECT_NE(out.find("key: InputKeyBack type: InputTypePress\r\n"
                               "key: InputKeyBack type: InputTypeLong\r\n"
                               "key: InputKeyBack type: InputTypeRepeat\r\n"
                               "key: InputKeyBack type: InputTypeRelease\r\n"),
                      std::string::npos)
                << out;
            // Stopped: later events are not printed.
            board_encoder_turn(1);
            vemi_delay_ms(200);
            EXPECT_EQ(shell.settle().find("InputKeyUp"), std::string::npos);
        }
        cli_registry_free(registry);
    });
}

}  // namespace

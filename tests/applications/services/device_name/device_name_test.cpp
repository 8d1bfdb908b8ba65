// The device-name service on the card: what a name may be (with the four refusals), the text
// file and what is wrong with it, and the change channel.

#include <device_name/device_name.h>
#include <vemi/core/record.h>

#include <fstream>
#include <string>
#include <vector>

#include "storage_fixture.h"

namespace {

// Fixture over StorageTest that lets a test seed the name file on the simulated card, read back
// what the firmware left there, and boot the name service against it.
class DeviceNameTest : public StorageTest {
   protected:
    // Path of the name file under the card directory that StorageTest provides.
    std::filesystem::path name_file() const { return ext_dir() / "apps_data/settings/name.txt"; }
    // Writes the given bytes as the whole file, with no newline added; in binary mode they reach
    // the card unchanged.
    void write_name(const std::string& bytes) const {
        // A new card has no settings folder yet, so it is made before the file is opened.
        std::filesystem::create_directories(name_file().parent_path());
        std::ofstream(name_file(), std::ios::binary) << bytes;
    }
    // Reads the whole file as raw bytes; if the file is missing, the stream yields nothing and the
    // result is an empty string.
    std::string stored() const {
        std::ifstream in(name_file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Boots with the name service made by its start-up hook.
    void boot(const std::function<void(DeviceName*)>& body) {
        // The record is opened only after the start-up hook has run, and closed before run
        // returns, so each boot starts and releases its own service.
        run([&](Storage*) {
            device_name_startup();
            body(static_cast<DeviceName*>(vemi_record_open(RECORD_DEVICE_NAME)));
            vemi_record_close(RECORD_DEVICE_NAME);
        });
    }
    // Copies the name into a std::string before the VemiString is freed, so the result stays valid
    // after the call.
    std::string name_of(DeviceName* dn) {
        VemiString* s = vemi_string_alloc();
        device_name_get(dn, s);
        std::string name = vemi_string_get_cstr(s);
        vemi_string_free(s);
        return name;
    }
};

}  // namespace

// Each case checks both the result and the error text: an accepted name must leave the error
// string empty.
TEST(DeviceNameValidate, RefusesWithItsFourMessages) {
    struct Case {
        std::string name;
        const char* error;  // "" when accepted
    };
    // The two twenty-letter names mark the length limit: 21 letters are refused and 20 are
    // accepted.
    const Case cases[] = {
        {"", "Name is empty"},
        {"   ", "Name can't consist of only spaces"},
        {"ABCDEFGHIJKLMNOPQRSTU", "Name exceeds 20 characters"},
        {"Desk #1", "Disallowed character: #"},
        {"My Desk-1", ""},
        {"ABCDEFGHIJKLMNOPQRST", ""},
        {"(Hi!)_=+;:,.?'|", ""},
        // What cannot be shown as itself is shown as its byte, so the text stays printable.
        {"Tab\there", "Disallowed character: \\x09"},
        {"Caf\xC3\xA9", "Disallowed character: \\xC3"},
        {"Say \"hi\"", "Disallowed character: \""},
    };
    run_firmware([&] {
        for (const Case& c : cases) {
            VemiString* error = vemi_string_alloc();
            bool ok = device_name_validate(c.name.c_str(), error);
            // The expected result is derived from the table: true exactly when the case's error
            // text is empty.
            EXPECT_EQ(ok, c.error[0] == '\0') << c.name;
            EXPECT_STREQ(vemi_string_get_cstr(error), c.error) << c.name;
            vemi_string_free(error);
        }
    });
}

// No file is written first, so the card has no name and the default is both returned and saved.
TEST_F(DeviceNameTest, ANewCardGetsTheDefaultNameWrittenToIt) {
    boot([&](DeviceName* dn) { EXPECT_EQ(name_of(dn), "PLIM Bar"); });
    EXPECT_EQ(stored(), "PLIM Bar");
    EXPECT_NE(firmware_log().find("Default name used"), std::string::npos);
    EXPECT_NE(firmware_log().find("Device name: PLIM Bar"), std::string::npos);
}

TEST_F(DeviceNameTest, AStoredNameThatBreaksTheRulesFallsBackToTheDefault) {
    // The empty file comes first in the list, so no earlier case has logged the refusal when its
    // check runs.
    const std::vector<std::string> bad = {"", "Desk#2", "   ", "A name much too long for it"};
    for (const std::string& content : bad) {
        write_name(content);
        boot([&](DeviceName* dn) { EXPECT_EQ(name_of(dn), "PLIM Bar") << content; });
        EXPECT_EQ(stored(), "PLIM Bar") << content;
        bool said = firmware_log().find("Disallowed device name in storage") != std::string::npos;
        // An empty file gets the default without the "Disallowed device name" message; every
        // non-empty bad name logs it.
        EXPECT_EQ(said, !content.empty()) << content;
    }
}

// One name is accepted and one refused, and only the accepted one may be published, saved and read
// back after a reboot.
TEST_F(DeviceNameTest, SetSavesAnnouncesAndSurvivesARestart) {
    write_name("Old Desk");
    std::vector<std::string> announced;
    boot([&](DeviceName* dn) {
        EXPECT_EQ(name_of(dn), "Old Desk");
        // The lambda captures nothing, so it converts to a plain callback; the vector reaches it
        // through the context pointer.
        VemiPubSubSubscription* sub = vemi_pubsub_subscribe(
            device_name_get_pubsub(dn),
            [](const void* message, void* context) {
                static_cast<std::vector<std::string>*>(context)->push_back(
                    static_cast<const char*>(message));
            },
            &announced);
        VemiString* error = vemi_string_alloc();
        EXPECT_TRUE(device_name_set(dn, "My Desk-1", error));
        // The refused set leaves its reason in the same error string, and nothing is published for
        // it.
        EXPECT_FALSE(device_name_set(dn, "My Desk #2", error));
        EXPECT_STREQ(vemi_string_get_cstr(error), "Disallowed character: #");
        vemi_string_free(error);
        // Unsubscribes while the record is still open, before boot closes it.
        vemi_pubsub_unsubscribe(device_name_get_pubsub(dn), sub);
    });
    EXPECT_EQ(announced, std::vector<std::string>{"My Desk-1"});
    EXPECT_NE(firmware_log().find("New name: My Desk-1"), std::string::npos);
    EXPECT_EQ(stored(), "My Desk-1");
    // A fresh boot reads only the file, so this proves the set was saved.
    boot([&](DeviceName* dn) { EXPECT_EQ(name_of(dn), "My Desk-1"); });
}

// The user-data backup client and the "crypto_backup" command against the co-processor model,
// with the backup file on the simulated card: copies out and back, the file's life cycle,
// refusals, silence, and Read messages that break the channel's rules.

#include <intercom/crypto_backup_client.h>
#include <storage/storage.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>
#include <vemi/core/vemi_string.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "firmware_run.h"
#include "link_fixture.h"
#include "sim/nwp/nwp_user_data.h"
#include "storage_service_run.h"

namespace {

// The counts below treat the area as 40 blocks of 512 bytes, 20480 bytes in all.
constexpr size_t kArea = CRYPTO_BACKUP_USER_DATA_SIZE;

// The test thread's standard output, as a command's caller sees it.
struct Stdout {
    std::string text;
    // Captures everything the thread prints into text until the object goes out of scope.
    Stdout() {
        vemi_thread_set_stdout_callback(
            [](const char* data, size_t size, void* context) {
                static_cast<std::string*>(context)->append(data, size);
            },
            &text);
    }
    // Clears the callback so later output cannot reach a destroyed string.
    ~Stdout() { vemi_thread_set_stdout_callback(nullptr, nullptr); }
    bool has(const std::string& s) const { return text.find(s) != std::string::npos; }
};

// Runs the command directly with no CLI or context, as a shell would call it, and collects its
// output.
std::string run_command(const char* args) {
    Stdout out;
    VemiString* text = vemi_string_alloc_set_str(args);
    crypto_backup_client_command(nullptr, text, nullptr);
    vemi_string_free(text);
    // Buffered output is flushed while out is still alive; otherwise its tail would be lost.
    vemi_thread_stdout_flush();
    return out.text;
}

// Each byte mixes the seed, the index and the 512-byte block number. For example, with seed 0x5C,
// byte 0 is 0x5C, byte 1 is 0x5B and byte 512 is 0x5D, so a block stored in the wrong place would
// show up.
std::vector<uint8_t> pattern(uint8_t seed) {
    std::vector<uint8_t> v(kArea);
    for (size_t i = 0; i < kArea; i++) v[i] = uint8_t(seed ^ (i * 7) ^ (i >> 9));
    return v;
}

// A missing file reads as an empty vector.
std::vector<uint8_t> host_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// Builds a 524-byte backup-channel message: the command, address and data size in host byte order,
// followed by 512 filler bytes of 0x33.
std::vector<uint8_t> message(uint32_t cmd, uint32_t address, uint32_t data_size) {
    std::vector<uint8_t> m(524, 0x33);
    std::memcpy(m.data(), &cmd, 4);
    std::memcpy(m.data() + 4, &address, 4);
    std::memcpy(m.data() + 8, &data_size, 4);
    return m;
}

bool log_has(const std::string& text) {
    return firmware_log().find(text) != std::string::npos;
}

// Each test gets a fresh simulated card under data_dir before its link starts.
class BackupTest : public LinkTest {
   protected:
    void SetUp() override {
        LinkTest::SetUp();
        storage_card_setup(data_dir);
    }
    // The host-side path of the file that the firmware names /bkp/crypto_backup.bin.
    std::filesystem::path backup_file() const {
        return data_dir / "sd" / "bkp" / "crypto_backup.bin";
    }
};

}  // namespace

TEST_F(BackupTest, UserDataRoundTrip) {
    std::vector<uint8_t> written = pattern(0x5C);
    with_link([&](Link& link) {
        std::vector<uint8_t> original(kArea);
        Stdout out;
        // The first read returns the area the co-processor model made, which is also stored in its
        // user_data.bin.
        ASSERT_TRUE(crypto_backup_client_read_user_data(original.data()));
        vemi_thread_stdout_flush();
        EXPECT_TRUE(out.has("\rProgress: 100% \r\n"));
        // The area the co-processor made on its first run, byte for byte.
        std::vector<uint8_t> stored = host_file(data_dir / "nwp" / "user_data.bin");
        EXPECT_EQ(original, stored);

        ASSERT_TRUE(crypto_backup_client_write_user_data(written.data()));
        vemi_thread_stdout_flush();
        // Halfway through the write, 10240 bytes, or 20 of the 40 blocks, have been sent.
        EXPECT_TRUE(out.has("\rProgress: 50%, write: 10240 bytes "));
        EXPECT_TRUE(out.has("\rProgress: 100%, write: 20480 bytes\r\n"));
        std::vector<uint8_t> back(kArea);
        ASSERT_TRUE(crypto_backup_client_read_user_data(back.data()));
        EXPECT_EQ(back, written);
        EXPECT_EQ(link.model.counters().channel_frames_in[IntercomChannelCryptoBackup],
                  3u + 43u + 3u);  // init, read, deinit; init, wipe, 40 blocks, deinit; again
    });
    // Kept by the co-processor across its restart.
    with_link([&](Link&) {
        // The second with_link starts a new co-processor model; the written data survives only
        // through its file.
        std::vector<uint8_t> back(kArea);
        ASSERT_TRUE(crypto_backup_client_read_user_data(back.data()));
        EXPECT_EQ(back, written);
    });
}

TEST_F(BackupTest, CommandKeepsTheCopyOnTheBackupVolume) {
    with_link([&](Link&) {
        // The command works through the storage service, so the service is started here and its
        // record closed at the end.
        Storage* storage = storage_service_start();
        std::string out = run_command("");
        EXPECT_NE(out.find("Usage:\r\ncrypto_backup <cmd> <args>\r\nCmd list:\r\n"
                           "\tcreate\t\t - create user_data NWP\r\n"
                           "\tremove\t\t - remove user_data NWP\r\n"
                           "\trestore\t\t - restore user_data NWP\r\n"
                           "\tverify\t\t - verify user_data NWP\r\n"),
                  std::string::npos)
            << out;
        // An unknown subcommand prints the same usage text.
        EXPECT_NE(run_command("unknown").find("Usage:\r\n"), std::string::npos);

        out = run_command("create");
        EXPECT_NE(out.find("Data successfully created to /bkp/crypto_backup.bin\r\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("RET: 0\r\n"), std::string::npos);
        std::vector<uint8_t> saved = host_file(backup_file());
        EXPECT_EQ(saved, host_file(data_dir / "nwp" / "user_data.bin"));
        // The backup volume is read-only again.
        bool read_only = false;
        EXPECT_EQ(storage_common_fs_info(storage, "/bkp", nullptr, nullptr, &read_only), FSE_OK);
        EXPECT_TRUE(read_only);

        // A second create does not overwrite the copy; it fails and logs "File already exists".
        out = run_command("create");
        EXPECT_NE(out.find("Error: Failed to create to /bkp/crypto_backup.bin"), std::string::npos);
        EXPECT_NE(out.find("RET: 1\r\n"), std::string::npos);
        EXPECT_EQ(host_file(backup_file()), saved);  // the first copy is untouched

        EXPECT_NE(run_command("verify").find("Data verification successful"), std::string::npos);
        // Changes the co-processor's area so that it no longer matches the copy and verify fails.
        std::vector<uint8_t> other = pattern(1);
        ASSERT_TRUE(crypto_backup_client_write_user_data(other.data()));
        out = run_command("verify");
        EXPECT_NE(out.find("Error: Data verification failed to /bkp/crypto_backup.bin"),
                  std::string::npos);
        EXPECT_NE(out.find("RET: 1\r\n"), std::string::npos);

        // Restore writes the saved copy back into the co-processor's area.
        out = run_command("restore");
        EXPECT_NE(out.find("Data successfully restored to /bkp/crypto_backup.bin"),
                  std::string::npos)
            << out;
        EXPECT_EQ(host_file(data_dir / "nwp" / "user_data.bin"), saved);

        // Without "Yes" the command only warns and leaves the file in place.
        out = run_command("remove");
        EXPECT_NE(out.find("Deleting this file in the future may result in the device not "
                           "functioning properly."),
                  std::string::npos);
        EXPECT_TRUE(std::filesystem::exists(backup_file()));
        out = run_command("remove Yes");
        EXPECT_NE(out.find("File /bkp/crypto_backup.bin removed successfully"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(backup_file()));

        // With the file gone, restore, verify and remove all fail; their log lines are checked
        // after the link is down.
        out = run_command("restore");
        EXPECT_NE(out.find("Error: Failed to read data from /bkp/crypto_backup.bin"),
                  std::string::npos);
        out = run_command("verify");
        EXPECT_NE(out.find("Error: Failed to read data from file"), std::string::npos);
        out = run_command("remove Yes");
        EXPECT_NE(out.find("Error: Failed to remove file /bkp/crypto_backup.bin"),
                  std::string::npos);
        vemi_record_close(RECORD_STORAGE);
    });
    EXPECT_TRUE(log_has("File already exists"));
    EXPECT_TRUE(log_has("Failed to open file"));
    EXPECT_TRUE(log_has("Failed to delete file"));
}

TEST_F(BackupTest, RefusalsSilenceAndMessagesThatBreakTheRules) {
    struct Case {
        const char* what;
        // The co-processor's answers to Init and to Read (after its Ask); Deinit is answered.
        std::vector<std::vector<uint8_t>> on_init, on_read;
        const char* printed;
    };
    std::vector<uint8_t> ask = message(CryptoBackupCmdAsk, 0, 0);
    // Makes count Read messages for consecutive 512-byte blocks, each claiming data_size bytes of
    // data.
    auto reads = [](uint32_t count, uint32_t data_size) {
        std::vector<std::vector<uint8_t>> v;
        for (uint32_t i = 0; i < count; i++)
            v.push_back(message(CryptoBackupCmdRead, i * 512, data_size));
        return v;
    };
    // Puts an Ask in front of the given messages, since the read answers follow the co-processor's
    // Ask.
    auto ask_then = [&](std::vector<std::vector<uint8_t>> stream) {
        stream.insert(stream.begin(), ask);
        return stream;
    };
    // The answer to any command other than Init and Read, such as Deinit.
    std::vector<std::vector<uint8_t>> with_ask = {ask};
    Case cases[] = {
        {"refused init",
         {message(CryptoBackupCmdNack, 0, 0)},
         {},
         "Error: NWP initialization failed"},
        {"silent", {}, {}, "Error: NWP initialization timeout"},
        {"answer of another length",
         {std::vector<uint8_t>(100, 5)},
         {},
         "Error: NWP initialization timeout"},
        {"unknown command", {message(9, 0, 0)}, {}, "Error: NWP initialization timeout"},
        {"read refused",
         with_ask,
         {message(CryptoBackupCmdNack, 0, 0)},
         "Error: User data read failed"},
        {"a read message claiming 600 bytes", with_ask, ask_then(reads(1, 600)),
         "Error: Failed to receive all data, received only 0 bytes"},
        {"more than the area", with_ask, ask_then(reads(41, 512)),
         "Error: Failed to receive all data, received only 20480 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        with_link([&](Link& link) {
            // Only 524-byte frames on the backup channel are answered here; for all other frames
            // the tap returns false.
            link.model.set_frame_tap([&](uint8_t channel, const uint8_t* data, size_t size) {
                if (channel != IntercomChannelCryptoBackup || size != 524) return false;
                uint32_t cmd;
                std::memcpy(&cmd, data, 4);
                // Chooses the scripted answers by the command the firmware sent.
                const auto& answers = cmd == CryptoBackupCmdNwpInit ? c.on_init
                                      : cmd == CryptoBackupCmdRead  ? c.on_read
                                                                    : with_ask;
                // The answers are sent 2000 µs later on the model's clock, not from inside the
                // tap; an empty list leaves the firmware waiting until it times out.
                link.model.after_us(2000, [&link, &answers] {
                    for (const auto& a : answers) link.model.send_frame(6, a.data(), a.size());
                });
                return true;
            });
            Stdout out;
            // The buffer is filled with 0xEE, so any byte the client wrote into it would show.
            std::vector<uint8_t> data(kArea, 0xEE);
            EXPECT_FALSE(crypto_backup_client_read_user_data(data.data()));
            vemi_thread_stdout_flush();
            EXPECT_TRUE(out.has(c.printed)) << out.text;
            // Nothing of a broken stream reaches the caller.
            EXPECT_EQ(data, std::vector<uint8_t>(kArea, 0xEE));
        });
    }
}

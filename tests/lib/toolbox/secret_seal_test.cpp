// Sealed secrets: they open only on the device and for the purpose they were sealed for, an
// altered value never opens, and the device key survives a restart in the device-data folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toolbox/secret_seal.h>
#include <unistd.h>
#include <vemi/core/vemi_string.h>

#include <filesystem>
#include <string>

#include "firmware_run.h"
#include "hal/board_config.h"

namespace {

// Each test gets its own data folder under the temp directory, named from the process id and the
// test name. Concurrent runs therefore never share a device key, and the folder is wiped before
// and after each test.
class SecretSealTest : public ::testing::Test {
   protected:
    void SetUp() override {
        base = std::filesystem::temp_directory_path() /
               ("plim-seal-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(base);
        // Device "a" is the default. use_device switches the data folder, which is where the
        // device key is read from and created.
        use_device("a");
    }
    void TearDown() override { std::filesystem::remove_all(base); }
    void use_device(const std::string& name) { board_config_set_data_dir((base / name).string()); }

    std::string seal(const char* purpose, const std::string& secret) {
        std::string sealed;
        run_firmware([&] {
            VemiString* s = vemi_string_alloc();
            secret_seal(purpose, secret.data(), secret.size(), s);
            sealed = vemi_string_get_cstr(s);
            vemi_string_free(s);
        });
        return sealed;
    }

    // Fills the output with 0xAA and sets size to 12345 before the call. Any write made by a
    // failing call is then caught by the checks below.
    SecretSealStatus unseal(const char* purpose, const std::string& text, std::string* out,
                            size_t capacity = SECRET_SEAL_MAX_SIZE) {
        SecretSealStatus status = SecretSealOk;
        run_firmware([&] {
            std::string buf(capacity, '\xAA');
            size_t size = 12345;
            status = secret_unseal(purpose, text.c_str(), buf.data(), capacity, &size);
            if (status == SecretSealOk) {
                *out = buf.substr(0, size);
            } else {
                EXPECT_EQ(buf, std::string(capacity, '\xAA')) << "nothing written on failure";
                EXPECT_EQ(size, 12345u);
            }
        });
        return status;
    }

    std::filesystem::path base;
};

TEST_F(SecretSealTest, OpensWhatItSealedAndHidesIt) {
    for (const std::string& secret :
         {std::string(), std::string("correct horse"), std::string("a\0b", 3),
          std::string(SECRET_SEAL_MAX_SIZE, 'k')}) {
        std::string sealed = seal("wifi.psk", secret);
        // Secrets shorter than four bytes are exempt because they can occur in the encoded text by
        // chance, and the empty string is found everywhere.
        EXPECT_TRUE(secret.size() < 4 || sealed.find(secret) == std::string::npos);
        std::string opened;
        ASSERT_EQ(unseal("wifi.psk", sealed, &opened), SecretSealOk) << sealed;
        EXPECT_EQ(opened, secret);
        // A second seal of the same secret for the same purpose must differ from the first.
        EXPECT_NE(seal("wifi.psk", secret), sealed) << "a fresh nonce every time";
    }
    struct stat st {};
    // After sealing, the key file exists in the device folder's otp subfolder, is 32 bytes long
    // and has permissions 0600.
    ASSERT_EQ(stat((base / "a" / "otp" / "device_key").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the device key is its owner's only";
}

TEST_F(SecretSealTest, RefusesOtherDevicesPurposesAndAlteredValues) {
    std::string sealed = seal("api.key", "s3cret-key");
    std::string out;
    EXPECT_EQ(unseal("wifi.psk", sealed, &out), SecretSealErrorAuth) << "another purpose";
    // "s3cret-key" is 10 bytes, one more than the 9-byte capacity.
    EXPECT_EQ(unseal("api.key", sealed, &out, 9), SecretSealErrorSize);

    // Flip one bit in every position of the encoded body: none may open.
    for (size_t i = sizeof(SECRET_SEAL_PREFIX) - 1; i < sealed.size(); i++) {
        // The loop starts right after the prefix, because sizeof on the prefix literal also counts
        // its terminator. Each pass replaces one character with a different base64 letter.
        std::string altered = sealed;
        altered[i] = altered[i] == 'A' ? 'B' : 'A';
        if (altered == sealed) continue;
        SecretSealStatus s = unseal("api.key", altered, &out);
        // A changed body may fail to decode or may fail the authentication check, so either error
        // is accepted.
        EXPECT_TRUE(s == SecretSealErrorAuth || s == SecretSealErrorFormat) << i;
    }
    const struct {
        const char* text;
        const char* why;
    } malformed[] = {
        {"s3cret-key", "plain text"},
        {"seal1:", "empty body"},
        {"seal1:AAAA", "shorter than nonce and tag"},
        {"seal1:not base64!", "not base64"},
        {"seal1:QUJDRA", "unpadded"},
        {"seal2:QUJDRA==", "unknown format"},
    };
    for (const auto& m : malformed)
        EXPECT_EQ(unseal("api.key", m.text, &out), SecretSealErrorFormat) << m.why;

    // Device "b" has its own empty folder and therefore a different key.
    use_device("b");
    EXPECT_EQ(unseal("api.key", sealed, &out), SecretSealErrorAuth)
        << "a card moved to another device";
    // Back on device "a", the key is read from its file again, and the earlier value opens.
    use_device("a");
    ASSERT_EQ(unseal("api.key", sealed, &out), SecretSealOk) << "the key is kept across restarts";
    EXPECT_EQ(out, "s3cret-key");
}

}  // namespace

// Tests of the storage service and the helpers on it: each test gets a device-data folder of
// its own with a new card in the slot, and runs its body on a booted core runtime with the
// storage service started as start-up starts it.
#pragma once

#include <gtest/gtest.h>
#include <storage/storage.h>
#include <vemi/core/event_flag.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "firmware_run.h"
#include "sim/sd_card.h"

class StorageTest : public testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override;

    // Replaces the default 8 GiB card (before run).
    void use_card(const SdCardSpec& spec);
    // Boots, starts the storage service and runs body with its record.
    void run(const std::function<void(Storage*)>& body, const FirmwareRun& firmware = {});

    std::filesystem::path ext_dir() const { return data_dir / "sd" / "ext"; }
    std::filesystem::path bkp_dir() const { return data_dir / "sd" / "bkp"; }

    std::filesystem::path data_dir;
};

// The child process that runs a death test's body works in its parent's folder, so that the
// parent removes it afterwards.
class StorageDeathTest : public StorageTest {
   protected:
    void SetUp() override;
    void TearDown() override;
};

// A card of 256 MiB for /bkp and `ext_kib` KiB for /ext (exFAT, 4 KiB clusters).
SdCardSpec small_card(uint32_t ext_kib);

// ---- On the host ----

void write_host_file(const std::filesystem::path& path, const std::string& content);
std::string read_host_file(const std::filesystem::path& path);

// ---- In the test body ----

// The whole file; fails the test if it cannot be read.
std::string read_file(Storage* storage, const char* path);
// Creates or replaces the file; the error of the open or of a short write.
FS_Error write_file(Storage* storage, const char* path, const std::string& content);
// The names in a directory, in listing order ("name/" for directories).
std::vector<std::string> list_dir(Storage* storage, const char* path);

// Keeps the storage events published while it lives.
class StorageEvents {
   public:
    explicit StorageEvents(Storage* storage);
    ~StorageEvents();
    // Waits (on the board clock) until an event of that type arrives; false after timeout_ms.
    bool wait_for(StorageEventType type, uint32_t timeout_ms = 1000);
    std::vector<StorageEventType> seen;

   private:
    Storage* storage_;
    VemiEventFlag* flag_;
    void* subscription_;
};

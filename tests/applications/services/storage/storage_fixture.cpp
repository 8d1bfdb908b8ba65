/*
 * Gives each storage test a card folder of its own, a boot that starts the storage service, and
 * helpers that read and write files on the host or through the service. SetUp picks the folder and
 * sets the simulated card up in it, and TearDown resets the card model and deletes the folder. run
 * boots the firmware, starts the service, passes its record to the body and closes the record
 * after the body returns. StorageEvents records each published storage event and wakes wait_for
 * through an event flag.
 */
#include "storage_fixture.h"

#include <unistd.h>
#include <vemi/core/pubsub.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "storage_service_run.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kInheritedDataDir = "PLIM_STORAGE_TEST_DATA";

}  // namespace

void StorageTest::SetUp() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const char* inherited = std::getenv(kInheritedDataDir);
    // Suite, test name and process id keep the folders of different tests and of parallel runs
    // apart.
    data_dir = inherited ? fs::path(inherited)
                         : fs::temp_directory_path() /
                               ("plim-storage-" + std::string(info->test_suite_name()) + "-" +
                                info->name() + "-" + std::to_string(getpid()));
    storage_card_setup(data_dir);
}

void StorageTest::TearDown() {
    sd_card_model_reset();
    fs::remove_all(data_dir);
}

void StorageDeathTest::SetUp() {
    // The threadsafe style runs the death-test body in a new process that runs the test again from
    // the start, so SetUp runs again in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StorageTest::SetUp();
    // Set after the base SetUp, so the child inherits the parent's folder and only the parent
    // removes it.
    setenv(kInheritedDataDir, data_dir.c_str(), 1);
}

void StorageDeathTest::TearDown() {
    // Unset before removal, so no later test picks up a folder that is about to be deleted.
    unsetenv(kInheritedDataDir);
    StorageTest::TearDown();
}

void StorageTest::use_card(const SdCardSpec& spec) {
    sd_card_model_create(spec);
}

void StorageTest::run(const std::function<void(Storage*)>& body, const FirmwareRun& firmware) {
    run_firmware(
        [&] {
            Storage* storage = storage_service_start();
            body(storage);
            vemi_record_close(RECORD_STORAGE);
        },
        firmware);
}

SdCardSpec small_card(uint32_t ext_kib) {
    SdCardSpec spec;
    spec.first_partition_sectors = 0x80000;
    // One KiB is 2 sectors of 512 bytes, placed after 0x80000 sectors for the first partition. For
    // example, small_card(64) gives 524288 + 128 = 524416 sectors.
    spec.sectors = spec.first_partition_sectors + ext_kib * 2;
    return spec;
}

void write_host_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_host_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string read_file(Storage* storage, const char* path) {
    File* file = storage_file_alloc(storage);
    std::string content;
    if (storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        // Sized from the file size first, so a short read fails the check.
        content.resize(storage_file_size(file));
        EXPECT_EQ(storage_file_read(file, content.data(), content.size()), content.size()) << path;
    } else {
        ADD_FAILURE() << path << ": " << storage_file_get_error_desc(file);
    }
    storage_file_free(file);
    return content;
}

FS_Error write_file(Storage* storage, const char* path, const std::string& content) {
    File* file = storage_file_alloc(storage);
    FS_Error error = FSE_OK;
    // Either failure is read from the handle before it is freed. A full write keeps FSE_OK.
    if (!storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS) ||
        storage_file_write(file, content.data(), content.size()) != content.size()) {
        error = storage_file_get_error(file);
    }
    storage_file_free(file);
    return error;
}

std::vector<std::string> list_dir(Storage* storage, const char* path) {
    std::vector<std::string> names;
    File* dir = storage_file_alloc(storage);
    EXPECT_TRUE(storage_dir_open(dir, path)) << path;
    FileInfo info;
    char name[256];
    while (storage_dir_read(dir, &info, name, sizeof name)) {
        // Directories get a trailing slash so callers can tell them from files.
        names.push_back(std::string(name) + ((info.flags & FileInfoFlagDirectory) ? "/" : ""));
    }
    storage_file_free(dir);
    return names;
}

// The callback appends each event's type to seen and sets bit 1 of the flag, waking wait_for.
StorageEvents::StorageEvents(Storage* storage) : storage_(storage), flag_(vemi_event_flag_alloc()) {
    subscription_ = vemi_pubsub_subscribe(
        storage_get_pubsub(storage),
        [](const void* message, void* context) {
            auto* self = static_cast<StorageEvents*>(context);
            self->seen.push_back(static_cast<const StorageEvent*>(message)->type);
            vemi_event_flag_set(self->flag_, 1);
        },
        this);
}

StorageEvents::~StorageEvents() {
    vemi_pubsub_unsubscribe(storage_get_pubsub(storage_),
                            static_cast<VemiPubSubSubscription*>(subscription_));
    vemi_event_flag_free(flag_);
}

bool StorageEvents::wait_for(StorageEventType type, uint32_t timeout_ms) {
    // Checks every event seen so far, including ones from before the call, then sleeps until the
    // next event of any type and checks again. Each wake restarts timeout_ms.
    for (;;) {
        for (StorageEventType t : seen) {
            if (t == type) return true;
        }
        // A wait that ends with the error bit, as on timeout, gives false.
        if (vemi_event_flag_wait(flag_, 1, VemiFlagWaitAny, timeout_ms) & VemiFlagError)
            return false;
    }
}

// JSON settings files on the card: defaults stored, keys in any case, wrong types, broken
// files repaired, no card, and saves cut off by a power loss at every byte.

#include <files/json_config.h>
#include <gtest/gtest.h>
#include <vemi/core/memmgr.h>
#include <vemi/core/vemi_string.h>

#include <string>

#include "storage_fixture.h"

// Each test runs firmware code through StorageTest's run() and checks the result on the host with
// read_host_file and write_host_file under ext_dir(), which holds the files the firmware opens
// under /ext.
class JsonConfigTest : public StorageTest {};

TEST_F(JsonConfigTest, DefaultsAreStoredKeysMatchInAnyCaseAndWrongTypesAreAbsent) {
    run([this](Storage*) {
        JsonConfig* c = json_config_alloc();
        // A file that does not exist yet opens with Missing, but c stays usable: the writes below
        // go into it and the free creates the file.
        EXPECT_EQ(json_config_open(c, "/ext/config.json"), JsonConfigStatusMissing) << "new file";
        int32_t brightness = 0;
        const int32_t def = 70;
        // A read with a default still reports Missing, yet copies the default into the output and
        // keeps it, so the next save writes the key, as the host-file check after the free shows.
        EXPECT_EQ(json_config_read_int(c, "Brightness", &brightness, &def),
                  JsonConfigStatusMissing);
        EXPECT_EQ(brightness, 70);
        EXPECT_EQ(json_config_write_str(c, "mode", "auto"), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_number(c, "gamma", 2.5f), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_bool(c, "night", true), JsonConfigStatusOk);
        // The changes reach the card only here, so the status of the free is the status of the
        // save.
        EXPECT_EQ(json_config_free(c), JsonConfigStatusOk);
        // The tab after the colon shows the saved file is formatted, and the key keeps the case it
        // was first written with.
        EXPECT_NE(read_host_file(ext_dir() / "config.json").find("\"Brightness\":\t70"),
                  std::string::npos)
            << "the default was stored, formatted";

        c = json_config_alloc();
        EXPECT_EQ(json_config_open(c, "/ext/config.json"), JsonConfigStatusOk);
        // Keys match in any case: "brightness" finds "Brightness". A null default means no default
        // is copied.
        EXPECT_EQ(json_config_read_int(c, "brightness", &brightness, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(brightness, 70);
        float gamma = 0;
        EXPECT_EQ(json_config_read_number(c, "GAMMA", &gamma, nullptr), JsonConfigStatusOk);
        EXPECT_FLOAT_EQ(gamma, 2.5f);
        bool night = false;
        EXPECT_EQ(json_config_read_bool(c, "night", &night, nullptr), JsonConfigStatusOk);
        EXPECT_TRUE(night);
        // A string value does not count as an int: the read reports Missing and, with no default,
        // leaves mode at -1.
        int32_t mode = -1;
        EXPECT_EQ(json_config_read_int(c, "mode", &mode, nullptr), JsonConfigStatusMissing)
            << "a string is no number";
        EXPECT_EQ(mode, -1);
        VemiString* text = vemi_string_alloc();
        // The stored "auto" wins over the default "x", and "Mode" finds "mode".
        EXPECT_EQ(json_config_read_str(c, "Mode", text, "x"), JsonConfigStatusOk);
        EXPECT_STREQ(vemi_string_get_cstr(text), "auto");
        vemi_string_free(text);
        // Deleting also matches in any case; the check after the free shows the key is gone from
        // the file.
        EXPECT_EQ(json_config_delete(c, "NIGHT"), JsonConfigStatusOk);
        EXPECT_EQ(json_config_free(c), JsonConfigStatusOk);
        EXPECT_EQ(read_host_file(ext_dir() / "config.json").find("night"), std::string::npos);
    });
}

// Covers cut-off JSON, a top-level array, zero bytes and a 70 KiB string value; each opens as
// Missing and reads as an empty object.
TEST_F(JsonConfigTest, BrokenEmptyAndOversizedFilesAreTreatedAsEmptySettings) {
    write_host_file(ext_dir() / "broken.json", "{\"a\": 1, \"b\": ");
    write_host_file(ext_dir() / "array.json", "[1, 2]");
    write_host_file(ext_dir() / "empty.json", "");
    write_host_file(ext_dir() / "huge.json", "{\"a\": \"" + std::string(70 * 1024, 'x') + "\"}");
    run([](Storage*) {
        for (const char* path :
             {"/ext/broken.json", "/ext/array.json", "/ext/empty.json", "/ext/huge.json"}) {
            JsonConfig* c = json_config_alloc();
            EXPECT_EQ(json_config_open(c, path), JsonConfigStatusMissing) << path;
            int32_t v = 0;
            EXPECT_EQ(json_config_read_int(c, "a", &v, nullptr), JsonConfigStatusMissing) << path;
            // The write makes the free save, so the bad file is replaced by one holding only
            // "fresh"; the exact texts checked after the loop show the old keys are dropped.
            json_config_write_int(c, "fresh", 1);
            EXPECT_EQ(json_config_free(c), JsonConfigStatusOk);
        }
    });
    EXPECT_EQ(read_host_file(ext_dir() / "broken.json"), "{\n\t\"fresh\":\t1\n}");
    EXPECT_EQ(read_host_file(ext_dir() / "huge.json"), "{\n\t\"fresh\":\t1\n}");
}

TEST_F(JsonConfigTest, TryOpenAndItsSaveNeverWaitOnAFileAnotherClientHolds) {
    write_host_file(ext_dir() / "held.json", "{\"a\": 1}");
    run([](Storage* storage) {
        // With a waiting open, each of these would block this thread for ever.
        File* holder = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(holder, "/ext/held.json", FSAM_READ, FSOM_OPEN_EXISTING));
        JsonConfig* c = json_config_alloc();
        // While another handle holds the file, try_open fails with Error at once instead of
        // waiting for it.
        EXPECT_EQ(json_config_try_open(c, "/ext/held.json"), JsonConfigStatusError);
        // A failed open with no changes gives the free nothing to save, so it reports Ok.
        EXPECT_EQ(json_config_free(c), JsonConfigStatusOk) << "nothing to save";
        storage_file_close(holder);

        c = json_config_alloc();
        EXPECT_EQ(json_config_try_open(c, "/ext/held.json"), JsonConfigStatusOk);
        json_config_write_int(c, "a", 2);
        // The file is held again only after the change, so the save inside the free meets the held
        // file and returns Error, leaving the host file in its original unformatted text.
        ASSERT_TRUE(storage_file_open(holder, "/ext/held.json", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(json_config_free(c), JsonConfigStatusError);
        storage_file_free(holder);
    });
    EXPECT_EQ(read_host_file(ext_dir() / "held.json"), "{\"a\": 1}") << "the file is untouched";
}

TEST_F(JsonConfigTest, NoCardGivesTheDefaultAndTheErrorWithoutLeaking) {
    run([](Storage*) {
        int32_t v = 0;
        const int32_t def = 5;
        size_t free_before = 0;
        for (int i = 0; i < 50; i++) {
            // The heap is measured from the second pass, so allocations the storage service makes
            // on first use do not count against the other 49 passes.
            if (i == 1)
                free_before = memmgr_get_free_heap();  // after the service's first-use state
            v = 0;
            // The parent directories do not exist, so the single-call read fails with Error yet
            // still hands back the default 5.
            EXPECT_EQ(json_config_read_single_int("/ext/missing/dir/x.json", "k", &v, &def),
                      JsonConfigStatusError);
            EXPECT_EQ(v, 5);
            EXPECT_EQ(json_config_write_single_int("/ext/missing/dir/x.json", "k", 1),
                      JsonConfigStatusError);
        }
        EXPECT_EQ(memmgr_get_free_heap(), free_before) << "every path frees its helper";

        // The single-call helpers open, act and save in one call; the read with "NAME" shows they
        // match keys in any case too.
        EXPECT_EQ(json_config_write_single_str("/ext/one.json", "name", "bar"), JsonConfigStatusOk);
        VemiString* name = vemi_string_alloc();
        EXPECT_EQ(json_config_read_single_str("/ext/one.json", "NAME", name, nullptr),
                  JsonConfigStatusOk);
        EXPECT_STREQ(vemi_string_get_cstr(name), "bar");
        vemi_string_free(name);
        float f = 0;
        EXPECT_EQ(json_config_write_single_number("/ext/one.json", "f", 0.25f), JsonConfigStatusOk);
        EXPECT_EQ(json_config_read_single_number("/ext/one.json", "f", &f, nullptr),
                  JsonConfigStatusOk);
        EXPECT_FLOAT_EQ(f, 0.25f);
    });
}

// The power goes after k bytes of a save, for every k until a save completes: afterwards the
// settings read back are always exactly the old ones or exactly the new ones.
TEST_F(JsonConfigTest, APowerCutAtAnyByteOfASaveLeavesTheOldOrTheNewSettings) {
    // The starting file holds volume 10 and name "old", already in the saved format.
    write_host_file(ext_dir() / "s.json", "{\n\t\"volume\":\t10,\n\t\"name\":\t\"old\"\n}");
    int old_seen = 0, new_seen = 0;
    run([&](Storage*) {
        // k is the number of bytes the card accepts before the cut; it grows by one each pass
        // until a save fits whole.
        for (uint64_t k = 0;; k++) {
            JsonConfig* c = json_config_alloc();
            ASSERT_EQ(json_config_open(c, "/ext/s.json"), JsonConfigStatusOk) << "cut after " << k;
            int32_t volume = 0;
            ASSERT_EQ(json_config_read_int(c, "volume", &volume, nullptr), JsonConfigStatusOk);
            // When the previous pass read back the new settings, the old ones are written back
            // with the power on, so every cut starts from the same old file; c is then reopened
            // for the change below.
            if (volume == 99) {  // a later save finished: put the old settings back
                json_config_write_int(c, "volume", 10);
                json_config_write_str(c, "name", "old");
                ASSERT_EQ(json_config_free(c), JsonConfigStatusOk);
                c = json_config_alloc();
                json_config_open(c, "/ext/s.json");
            }
            json_config_write_int(c, "volume", 99);
            json_config_write_str(c, "name", "a much longer new name");
            // The cut applies to the save done inside the next free; the power comes back before
            // the reboot reads the file.
            sd_card_model_cut_power_after(k);
            JsonConfigStatus saved = json_config_free(c);
            sd_card_model_restore_power();

            // What a reboot finds.
            c = json_config_alloc();
            ASSERT_EQ(json_config_open(c, "/ext/s.json"), JsonConfigStatusOk) << "cut after " << k;
            VemiString* name = vemi_string_alloc();
            ASSERT_EQ(json_config_read_int(c, "volume", &volume, nullptr), JsonConfigStatusOk);
            ASSERT_EQ(json_config_read_str(c, "name", name, nullptr), JsonConfigStatusOk);
            std::string got = std::to_string(volume) + "/" + vemi_string_get_cstr(name);
            vemi_string_free(name);
            json_config_free(c);  // repairs the file when it was read from the copy
            ASSERT_TRUE(got == "10/old" || got == "99/a much longer new name")
                << got << " after " << k;
            (got == "10/old" ? old_seen : new_seen)++;
            if (saved == JsonConfigStatusOk) break;  // the whole save fitted before the cut
        }
    });
    // Both counts must pass 20, so the cuts land in both phases of the save and each phase is
    // checked.
    EXPECT_GT(old_seen, 20) << "cuts while the copy was written keep the old settings";
    EXPECT_GT(new_seen, 20) << "cuts while the file itself was written find the copy";
}

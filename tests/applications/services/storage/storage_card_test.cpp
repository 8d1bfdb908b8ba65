// The card itself: start without a card or with an old layout, removal and insertion while
// files are open, a full card, copies and renames that must never lose data, formatting and
// what the card reports.

#include <files/tree.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage_fixture.h"

namespace fs = std::filesystem;

// With the slot empty, the board support init fails with code 1. Both /ext and /bkp report
// FSE_NOT_READY until an insert brings a mount.
TEST_F(StorageTest, StartWithoutACardThenInsertIt) {
    sd_card_model_remove();
    run([](Storage* storage) {
        EXPECT_NE(firmware_log().find("[Storage] \033[0mStorage bsp init failed: 1"),
                  std::string::npos);
        EXPECT_EQ(write_file(storage, "/ext/a", "x"), FSE_NOT_READY);
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
        EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_NOT_READY);
        // Subscribed before the insert, so the mount event cannot be published before anyone
        // listens.
        StorageEvents events(storage);
        sd_card_model_insert();
        ASSERT_TRUE(events.wait_for(StorageEventTypeCardMount));
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_OK);
        EXPECT_EQ(write_file(storage, "/ext/a", "x"), FSE_OK);
        // After the mount /bkp is read-only, so a write there is FSE_DENIED, not FSE_NOT_READY.
        EXPECT_EQ(write_file(storage, "/bkp/a", "x"), FSE_DENIED) << "read-only again";
    });
}

TEST_F(StorageTest, AnOldPartitionLayoutMountsNothing) {
    SdCardSpec old;
    old.first_partition_sectors = 1024 * 1024 * 2;  // 1 GiB
    use_card(old);
    // A first partition this large is taken as an old table. Its size is logged in MiB, and
    // neither /bkp nor /ext is mounted.
    run([](Storage* storage) {
        EXPECT_NE(firmware_log().find("Backup partition is too big, probably old partition table, "
                                      "size: 1024MiB"),
                  std::string::npos);
        EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_NOT_READY);
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
    });
}

TEST_F(StorageTest, AVolumeWithoutFileSystemIsFormattedBack) {
    // Partition 1, which is /ext, has no file system. /bkp still mounts, and /ext stays not ready
    // until storage_sd_format gives it one.
    sd_card_model_set_filesystem(1, VemiHalFsTypeNone, 0);
    run([](Storage* storage) {
        EXPECT_NE(firmware_log().find("External mount failed: no filesystem"), std::string::npos);
        EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_OK);
        EXPECT_EQ(write_file(storage, "/ext/a", "x"), FSE_NOT_READY);
        EXPECT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
        EXPECT_EQ(write_file(storage, "/ext/a", "x"), FSE_OK);
    });
}

// The card leaves the slot while a file is open for writing: the service unmounts and says
// so, every call reports "not ready" (nothing crashes), and the handle keeps its path until
// its owner closes it. What was written before the removal is on the card when it comes back.
TEST_F(StorageTest, CardRemovedAndInsertedWhileFilesAreOpen) {
    run([](Storage* storage) {
        StorageEvents events(storage);
        File* log = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(log, "/ext/log", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        EXPECT_EQ(storage_file_write(log, "before", 6), 6u);
        File* dir = storage_file_alloc(storage);
        ASSERT_TRUE(storage_dir_open(dir, "/ext"));

        sd_card_model_remove();
        ASSERT_TRUE(events.wait_for(StorageEventTypeCardUnmount));
        // The unmount does not close the handles. A write through the old handle takes 0 bytes and
        // sets FSE_NOT_READY, and a read of the open directory fails the same way.
        EXPECT_EQ(storage_file_write(log, "after", 5), 0u);
        EXPECT_EQ(storage_file_get_error(log), FSE_NOT_READY);
        FileInfo info;
        char name[16];
        EXPECT_FALSE(storage_dir_read(dir, &info, name, sizeof name));
        EXPECT_EQ(storage_file_get_error(dir), FSE_NOT_READY);
        EXPECT_EQ(write_file(storage, "/ext/new", "x"), FSE_NOT_READY);
        EXPECT_EQ(storage_common_stat(storage, "/ext/log", nullptr), FSE_NOT_READY);
        EXPECT_EQ(storage_common_fs_info(storage, "/ext", nullptr, nullptr, nullptr),
                  FSE_NOT_READY);
        StorageSdInfo sd;
        EXPECT_EQ(storage_sd_info(storage, "/ext", &sd), FSE_NOT_READY);
        VemiString* next = vemi_string_alloc();
        // With no card, the name search stops at the base name instead of probing for a free
        // suffix.
        storage_get_next_filename(storage, "/ext", "log", "", next, 255);
        EXPECT_STREQ(vemi_string_get_cstr(next), "log") << "no endless search on a missing card";
        vemi_string_free(next);

        sd_card_model_insert();
        ASSERT_TRUE(events.wait_for(StorageEventTypeCardMount));
        // The reinsert does not revive the old handle. Its path stays reserved, so a second open
        // of /ext/log fails with FSE_ALREADY_OPEN.
        EXPECT_EQ(storage_file_write(log, "after", 5), 0u) << "a handle of the removed card";
        EXPECT_EQ(storage_file_get_error(log), FSE_NOT_READY);
        File* other = storage_file_alloc(storage);
        EXPECT_FALSE(storage_file_try_open(other, "/ext/log", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(other), FSE_ALREADY_OPEN) << "still reserved";
        // Closing the stale handle reports failure, but the handle ends closed and the path is
        // freed, so the next try_open succeeds.
        EXPECT_FALSE(storage_file_close(log));
        EXPECT_FALSE(storage_file_is_open(log));
        EXPECT_TRUE(storage_file_try_open(other, "/ext/log", FSAM_READ, FSOM_OPEN_EXISTING));
        storage_file_free(other);
        // Only the bytes written before the removal reached the card.
        EXPECT_EQ(read_file(storage, "/ext/log"), "before");
        storage_file_free(dir);
        storage_file_free(log);

        // Out and back in before the service looked: both changes are announced.
        events.seen.clear();
        // seen was cleared first, so the order check covers only this remove and insert pair.
        sd_card_model_remove();
        sd_card_model_insert();
        ASSERT_TRUE(events.wait_for(StorageEventTypeCardMount));
        EXPECT_EQ(events.seen, (std::vector<StorageEventType>{StorageEventTypeCardUnmount,
                                                              StorageEventTypeCardMount}));
        EXPECT_EQ(write_file(storage, "/ext/new", "x"), FSE_OK);
    });
}

// A full card stores what fits and says so; a copy or a move that cannot complete leaves the
// source as it was and no half-made target.
TEST_F(StorageTest, AFullCardLosesNothing) {
    use_card(small_card(64));              // 16 clusters of 4 KiB
    const std::string source(40000, 's');  // 10 clusters
    run([&](Storage* storage) {
        EXPECT_EQ(write_file(storage, "/ext/src", source), FSE_OK);
        // Copying needs another 10 clusters when at most 6 of 16 are free. It is refused with
        // FSE_DENIED and leaves no dst behind. The rename is refused the same way, and src stays
        // whole.
        EXPECT_EQ(storage_common_copy(storage, "/ext/src", "/ext/dst"), FSE_DENIED);
        EXPECT_FALSE(storage_common_exists(storage, "/ext/dst"));
        EXPECT_EQ(storage_common_rename(storage, "/ext/src", "/ext/dst"), FSE_DENIED);
        EXPECT_FALSE(storage_common_exists(storage, "/ext/dst"));
        EXPECT_EQ(read_file(storage, "/ext/src"), source);

        EXPECT_EQ(storage_common_mkdir(storage, "/ext/tree"), FSE_OK);
        EXPECT_EQ(write_file(storage, "/ext/tree/small", "abc"), FSE_OK);
        // A 10-cluster copy into the tree still fails, but renaming the tree with its 3-byte file
        // works.
        EXPECT_EQ(storage_common_copy(storage, "/ext/src", "/ext/tree/big"), FSE_DENIED);
        EXPECT_EQ(storage_common_rename(storage, "/ext/tree", "/ext/tree2"), FSE_OK)
            << "what fits still moves";

        // Filling the card with one large write. The write stops at a cluster boundary with part
        // of the data written and FSE_DENIED set. Free space then reads 0, and even creating an
        // empty directory is refused.
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/fill", FSAM_WRITE, FSOM_CREATE_NEW));
        std::string block(100000, 'f');
        size_t written = storage_file_write(file, block.data(), block.size());
        EXPECT_LT(written, block.size());
        EXPECT_GT(written, 0u);
        EXPECT_EQ(written % 4096, 0u) << "every free cluster used";
        EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
        storage_file_free(file);
        uint64_t free_space = 1;
        EXPECT_EQ(storage_common_fs_info(storage, "/ext", nullptr, &free_space, nullptr), FSE_OK);
        EXPECT_EQ(free_space, 0u);
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/more"), FSE_DENIED);
    });
    // Checked on the host after the run, where src is intact and the renamed tree still holds its
    // file.
    EXPECT_EQ(read_host_file(ext_dir() / "src"), source);
    EXPECT_EQ(read_host_file(ext_dir() / "tree2" / "small"), "abc");
}

TEST_F(StorageTest, CopyAndRename) {
    write_host_file(ext_dir() / "d" / "a", "A");
    write_host_file(ext_dir() / "d" / "s" / "b", "B");
    fs::create_directories(ext_dir() / "d" / "e");
    write_host_file(ext_dir() / "f", "F");
    write_host_file(ext_dir() / "g", "G");
    run([](Storage* storage) {
        // Onto itself a copy would wait for its own source handle; into its own tree it would
        // never end.
        EXPECT_EQ(storage_common_copy(storage, "/ext/f", "/ext/f"), FSE_EXIST);
        // A doubled slash and a changed letter case still name the existing f, so the copy is
        // FSE_EXIST.
        EXPECT_EQ(storage_common_copy(storage, "/ext/f", "/ext//F"), FSE_EXIST);
        // A trailing slash also counts as the same path.
        EXPECT_EQ(storage_common_copy(storage, "/ext/d", "/ext/d/"), FSE_EXIST);
        // A copy into a folder inside its own source is FSE_INVALID_NAME. The end checks confirm
        // nothing was created.
        EXPECT_EQ(storage_common_copy(storage, "/ext/d", "/ext/d/s/inner"), FSE_INVALID_NAME);
        // Renames into the source's own path, or onto itself, are refused with FSE_INVALID_NAME
        // and leave nothing behind.
        EXPECT_EQ(storage_common_rename(storage, "/ext/d", "/ext/D/new"), FSE_INVALID_NAME);
        EXPECT_EQ(storage_common_rename(storage, "/ext/d", "/ext/d"), FSE_INVALID_NAME);
        EXPECT_EQ(storage_common_copy(storage, "/ext/f", "/ext/g"), FSE_EXIST)
            << "never over a file";
        EXPECT_EQ(storage_common_copy(storage, "/ext/missing", "/ext/x"), FSE_NOT_EXIST);
        // Renaming a missing source is FSE_INVALID_NAME, unlike copy's FSE_NOT_EXIST. A directory
        // renamed onto a file is refused the same way.
        EXPECT_EQ(storage_common_rename(storage, "/ext/missing", "/ext/x"), FSE_INVALID_NAME);
        EXPECT_EQ(storage_common_rename(storage, "/ext/d", "/ext/f"), FSE_INVALID_NAME);

        // A sibling whose name starts like the source is not inside it.
        EXPECT_EQ(storage_common_copy(storage, "/ext/d", "/ext/d-copy"), FSE_OK);
        // d-copy holds the whole tree, including the empty e, and moves as one piece.
        EXPECT_EQ(storage_common_rename(storage, "/ext/d-copy", "/ext/moved"), FSE_OK);
        EXPECT_EQ(storage_common_rename(storage, "/ext/f", "/ext/g"), FSE_OK) << "replaces a file";
    });
    EXPECT_FALSE(fs::exists(ext_dir() / "d" / "s" / "inner"));
    EXPECT_FALSE(fs::exists(ext_dir() / "d" / "new"));
    EXPECT_FALSE(fs::exists(ext_dir() / "d-copy"));
    EXPECT_EQ(read_host_file(ext_dir() / "moved" / "a"), "A");
    EXPECT_EQ(read_host_file(ext_dir() / "moved" / "s" / "b"), "B");
    EXPECT_TRUE(fs::is_directory(ext_dir() / "moved" / "e"));
    // The copy left its source untouched.
    EXPECT_EQ(read_host_file(ext_dir() / "d" / "s" / "b"), "B");
    EXPECT_FALSE(fs::exists(ext_dir() / "f"));
    EXPECT_EQ(read_host_file(ext_dir() / "g"), "F");
}

TEST_F(StorageTest, FormatPartitionsAndCardInformation) {
    write_host_file(ext_dir() / "old", "x");
    run([](Storage* storage) {
        // /bkp cannot be formatted, an unknown mount point is FSE_INVALID_NAME, and /ext formats
        // to empty.
        EXPECT_EQ(storage_sd_format(storage, "/bkp"), FSE_DENIED);
        EXPECT_EQ(storage_sd_format(storage, "/nope"), FSE_INVALID_NAME);
        EXPECT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
        EXPECT_TRUE(list_dir(storage, "/ext").empty());

        StorageSdInfo info;
        ASSERT_EQ(storage_sd_info(storage, "/ext", &info), FSE_OK);
        EXPECT_STREQ(info.label, "Korvane SD");
        EXPECT_STREQ(storage_fs_type_get_text(info.fs_type), "FAT32");
        EXPECT_EQ(info.sector_size, 512);
        EXPECT_EQ(info.cluster_size, 8);
        // The default card has 16*1024*1024 sectors of 512 bytes, and /ext gets all but the first
        // 0x80000. That is 16252928 sectors, or 8126464 KiB, all of it free after the format.
        EXPECT_EQ(info.kb_total, (16u * 1024 * 1024 - 0x80000) / 2);
        EXPECT_EQ(info.kb_free, info.kb_total);
        // The slot holds the default card, so its identity is that of a default SdCardSpec.
        const VemiHalSdmmcCardInfo card = SdCardSpec{}.identity;
        EXPECT_EQ(info.manufacturer_id, card.manufacturer_id);
        EXPECT_STREQ(info.oem_id, card.oem_id);
        EXPECT_STREQ(info.product_name, card.product_name);
        EXPECT_EQ(info.product_revision_major, card.product_revision_major);
        EXPECT_EQ(info.product_serial_number, card.product_serial_number);
        EXPECT_EQ(info.manufacturing_month, card.manufacturing_month);
        EXPECT_EQ(info.manufacturing_year, card.manufacturing_year);
        ASSERT_EQ(storage_sd_info(storage, "/bkp", &info), FSE_OK);
        EXPECT_STREQ(storage_fs_type_get_text(info.fs_type), "EXFAT");
        // A type value that none of the named types covers is shown as UNKNOWN.
        EXPECT_STREQ(storage_fs_type_get_text(StorageFsType(9)), "UNKNOWN");

        // Making a file system is done for the whole card at "/", not for one partition. It is
        // refused while /bkp is read-only and works once that is lifted.
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/ext"), FSE_INVALID_NAME);
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_DENIED) << "/bkp is read-only";
        storage_backup_set_readonly(storage, false);
        EXPECT_EQ(write_file(storage, "/ext/gone", "x"), FSE_OK);
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_OK);
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY)
            << "mounted again at the next start";
    });
    // The model then holds partition 0 as exFAT with 0x80000 sectors and partition 1 as the rest.
    // The file written before is gone.
    SdCardPartition part;
    ASSERT_TRUE(sd_card_model_partition(0, &part));
    EXPECT_EQ(part.sectors, 0x80000u);
    EXPECT_EQ(part.fs, VemiHalFsTypeExFat);
    ASSERT_TRUE(sd_card_model_partition(1, &part));
    EXPECT_EQ(part.sectors, 16u * 1024 * 1024 - 0x80000);
    EXPECT_FALSE(fs::exists(ext_dir() / "gone"));
}

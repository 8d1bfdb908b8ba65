/*
 * Keeps one card description in memory behind a mutex, filled lazily from the configuration file
 * or made fresh with default values, and writes it back after every change to its size,
 * partitions, file systems or labels. Presence and the generation count live only in memory:
 * inserting or removing bumps the count and raises the card-detect interrupt once the lock is
 * released. A byte budget, also kept in memory only, models a power cut: the HAL asks before each
 * write how many of its bytes may reach the card. The queries that need the card's contents load
 * it first, so they may create it and its folders.
 */
#include "sd_card.h"

#include <kernel/board.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "hal/board_config.h"
#include "hal/board_file.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigFile = "sd/card.conf";
// Indexed by partition unit: unit 0 is the first partition, unit 1 the second.
constexpr const char* kFolders[2] = {"sd/bkp", "sd/ext"};

// loaded tells whether the other description fields hold a read or created card; present and
// generation belong to the slot and survive a reload.
struct Card {
    bool loaded = false;
    bool present = true;
    uint64_t generation = 1;
    uint32_t sectors = 0;
    VemiHalSdmmcCardInfo identity{};
    int partition_count = 0;
    SdCardPartition partitions[2];
};

std::mutex lock;
Card card;

// Cluster size by file-system type and volume size. For example, the default card's first
// partition has 0x80000 sectors (256 MiB), which gives exFAT 4096; the rest, 16252928 sectors
// (7936 MiB), gives 32768. Without a file system the result is 0.
uint32_t cluster_bytes_for(VemiHalFsType type, uint32_t sectors) {
    uint64_t bytes = uint64_t(sectors) * 512;
    constexpr uint64_t MiB = 1024 * 1024;
    switch (type) {
        case VemiHalFsTypeExFat:
            return bytes <= 256 * MiB ? 4096 : bytes <= 32768 * MiB ? 32768 : 131072;
        case VemiHalFsTypeFat32:
            return bytes <= 8192 * MiB ? 4096 : bytes <= 16384 * MiB ? 8192 : 16384;
        case VemiHalFsTypeFat16:
            return bytes <= 128 * MiB ? 2048 : 32768;
        case VemiHalFsTypeFat12:
            return 4096;
        case VemiHalFsTypeNone:
            break;
    }
    return 0;
}

// Errors are ignored: a folder that cannot be made or an entry that cannot be removed is simply
// left.
void empty_folder(uint8_t unit) {
    fs::path folder = board_config_data_path(std::string(kFolders[unit]) + "/");
    std::error_code ec;
    fs::create_directories(folder, ec);
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
        std::error_code rc;
        fs::remove_all(e.path(), rc);  // removes links themselves, never what they point at
    }
}

// Line breaks become spaces so that a label stays on its own key=value line, which parsing reads
// line by line.
std::string escape_label(const std::string& s) {
    std::string out;
    for (char c : s) out += (c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

// Written whole and renamed into place, so a reset never leaves half a card description.
void save_locked() {
    std::ostringstream o;
    o << "# The SD card in the host board's slot\n"
      << "sectors=" << card.sectors << "\n"
      << "manufacturer_id=" << int(card.identity.manufacturer_id) << "\n"
      << "oem_id=" << card.identity.oem_id << "\n"
      << "product_name=" << card.identity.product_name << "\n"
      << "revision=" << int(card.identity.product_revision_major) << "."
      << int(card.identity.product_revision_minor) << "\n"
      << "serial=" << card.identity.product_serial_number << "\n"
      << "date=" << int(card.identity.manufacturing_year) << "-"
      << int(card.identity.manufacturing_month) << "\n"
      << "partitions=" << card.partition_count << "\n";
    for (int i = 0; i < card.partition_count; i++) {
        const SdCardPartition& p = card.partitions[i];
        o << "partition" << i << "_sectors=" << p.sectors << "\n"
          << "partition" << i << "_fs=" << int(p.fs) << "\n"
          << "partition" << i << "_cluster=" << p.cluster_bytes << "\n"
          << "partition" << i << "_label=" << escape_label(p.label) << "\n";
    }
    // A card description that cannot be written is only missed at the next start, which
    // then makes the card as new.
    std::string text = o.str();
    (void)board_file_write_whole(board_config_data_path(kConfigFile), text.data(), text.size());
}

// snprintf cuts text to size - 1 characters and always ends it with a NUL.
void copy_text(char* out, size_t size, const std::string& text) {
    std::snprintf(out, size, "%s", text.c_str());
}

// Parses into a local card, so input without a positive sector count leaves the loaded card
// untouched and returns false. Unknown keys, lines without "=" and comment lines are skipped, and
// numbers that do not parse read as 0.
bool parse_locked(std::istream& in) {
    Card c;
    c.loaded = true;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        unsigned long long n = std::strtoull(value.c_str(), nullptr, 10);
        if (key == "sectors")
            c.sectors = uint32_t(n);
        else if (key == "manufacturer_id")
            c.identity.manufacturer_id = uint8_t(n);
        else if (key == "oem_id")
            copy_text(c.identity.oem_id, sizeof c.identity.oem_id, value);
        else if (key == "product_name")
            copy_text(c.identity.product_name, sizeof c.identity.product_name, value);
        else if (key == "revision") {
            unsigned major = 0, minor = 0;
            std::sscanf(value.c_str(), "%u.%u", &major, &minor);
            c.identity.product_revision_major = uint8_t(major);
            c.identity.product_revision_minor = uint8_t(minor);
        } else if (key == "serial")
            c.identity.product_serial_number = uint32_t(n);
        else if (key == "date") {
            unsigned year = 0, month = 0;
            std::sscanf(value.c_str(), "%u-%u", &year, &month);
            c.identity.manufacturing_year = uint16_t(year);
            c.identity.manufacturing_month = uint8_t(month);
        } else if (key == "partitions")
            c.partition_count = n > 2 ? 2 : int(n);
        else if (key.rfind("partition", 0) == 0 && key.size() > 10 &&
                 (key[9] == '0' || key[9] == '1')) {
            // A key such as "partition1_cluster" selects partition 1 at position 9 and the field
            // "cluster" after the underscore.
            SdCardPartition& p = c.partitions[key[9] - '0'];
            std::string field = key.substr(11);
            if (field == "sectors")
                p.sectors = uint32_t(n);
            else if (field == "fs")
                p.fs = n <= VemiHalFsTypeExFat ? VemiHalFsType(n) : VemiHalFsTypeNone;
            else if (field == "cluster")
                p.cluster_bytes = uint32_t(n);
            else if (field == "label")
                p.label = value.substr(0, 33);
        }
    }
    if (c.sectors == 0) return false;
    // A cluster size that is missing, under 512 or not a multiple of 512 is derived again; for a
    // partition with no file system this gives 0.
    for (SdCardPartition& p : c.partitions) {
        if (p.fs == VemiHalFsTypeNone || p.cluster_bytes < 512 || p.cluster_bytes % 512) {
            p.cluster_bytes = cluster_bytes_for(p.fs, p.sectors);
        }
    }
    // The slot's state is carried over from the card in memory rather than taken from the file.
    c.present = card.present;
    c.generation = card.generation;
    card = c;
    return true;
}

// A card made with the board; its volumes' folders start empty unless adopt_files is set, when
// what the folders already hold (a person's files put there before the first boot) stays.
void create_locked(const SdCardSpec& spec, bool adopt_files) {
    card.loaded = true;
    card.sectors = spec.sectors;
    card.identity = spec.identity;
    card.partition_count = 2;
    // A first partition that would not leave room for the second is replaced by half the card. For
    // example, with 1000 sectors and a first size of 1000 or more, each partition gets 500.
    uint32_t first = spec.first_partition_sectors < spec.sectors ? spec.first_partition_sectors
                                                                 : spec.sectors / 2;
    uint32_t sizes[2] = {first, spec.sectors - first};
    for (uint8_t i = 0; i < 2; i++) {
        card.partitions[i] = {sizes[i], VemiHalFsTypeExFat,
                              cluster_bytes_for(VemiHalFsTypeExFat, sizes[i]), ""};
        if (adopt_files) {
            std::error_code ec;
            fs::create_directories(board_config_data_path(std::string(kFolders[i]) + "/"), ec);
        } else {
            empty_folder(i);
        }
    }
    // A new card counts as a change of card, so a file system mounted under the old count is gone.
    card.generation++;
    save_locked();
}

void load_locked() {
    if (card.loaded) return;
    std::ifstream in(board_config_data_path(kConfigFile));
    // A missing file or one that fails to parse both lead to a new default card.
    if (in && parse_locked(in)) return;
    // The first boot of a data folder: a card folder that already holds files is adopted.
    create_locked(SdCardSpec{}, true);
}

// Setting the state the slot already has changes nothing and raises no interrupt.
void set_present(bool present) {
    {
        std::lock_guard<std::mutex> g(lock);
        if (card.present == present) return;
        card.present = present;
        card.generation++;
    }
    board_irq_raise(kSdCardDetectIrq);
}

}  // namespace

void sd_card_model_create(const SdCardSpec& spec) {
    std::lock_guard<std::mutex> g(lock);
    create_locked(spec, false);
}

void sd_card_model_reset() {
    std::lock_guard<std::mutex> g(lock);
    // Presence and the generation count go back to their defaults too; an armed power cut stays
    // armed.
    card = Card{};
}

void sd_card_model_insert() {
    set_present(true);
}
namespace {

// UINT64_MAX means no cut is armed.
constexpr uint64_t kPowerOn = UINT64_MAX;
uint64_t power_budget = kPowerOn;  // bytes still written before the cut

}  // namespace

void sd_card_model_cut_power_after(uint64_t bytes) {
    std::lock_guard<std::mutex> g(lock);
    power_budget = bytes;
}

void sd_card_model_restore_power() {
    std::lock_guard<std::mutex> g(lock);
    power_budget = kPowerOn;
}

// Each call spends from the budget. For example, with 100 bytes left, a 60-byte write gets 60 and
// leaves 40; the next 60-byte write gets 40; every later write gets 0.
uint64_t sd_card_model_power_for(uint64_t bytes) {
    std::lock_guard<std::mutex> g(lock);
    if (power_budget == kPowerOn) return bytes;
    uint64_t allowed = std::min(bytes, power_budget);
    power_budget -= allowed;
    return allowed;
}

void sd_card_model_remove() {
    set_present(false);
}

// Reads the slot's state only, without loading the card description.
bool sd_card_model_present() {
    std::lock_guard<std::mutex> g(lock);
    return card.present;
}

uint64_t sd_card_model_generation() {
    std::lock_guard<std::mutex> g(lock);
    return card.generation;
}

uint32_t sd_card_model_sectors() {
    std::lock_guard<std::mutex> g(lock);
    load_locked();
    return card.sectors;
}

VemiHalSdmmcCardInfo sd_card_model_identity() {
    std::lock_guard<std::mutex> g(lock);
    load_locked();
    return card.identity;
}

bool sd_card_model_partition(uint8_t unit, SdCardPartition* partition) {
    std::lock_guard<std::mutex> g(lock);
    load_locked();
    if (unit >= card.partition_count) return false;
    *partition = card.partitions[unit];
    return true;
}

std::string sd_card_model_folder(uint8_t unit) {
    // Made on demand; named without a trailing "/", which would follow a link in its place.
    std::string folder = board_config_data_path(std::string(kFolders[unit & 1]) + "/");
    folder.pop_back();
    return folder;
}

// Both new partitions start without a file system, and their folders are emptied.
void sd_card_model_set_partitions(uint32_t first_sectors, uint32_t second_sectors) {
    std::lock_guard<std::mutex> g(lock);
    load_locked();
    card.partition_count = 2;
    card.partitions[0] = {first_sectors, VemiHalFsTypeNone, 0, ""};
    card.partitions[1] = {second_sectors, VemiHalFsTypeNone, 0, ""};
    empty_folder(0);
    empty_folder(1);
    save_locked();
}

void sd_card_model_set_filesystem(uint8_t unit, VemiHalFsType type, uint32_t cluster_bytes) {
    std::lock_guard<std::mutex> g(lock);
    load_locked();
    if (unit >= card.partition_count) return;
    SdCardPartition& p = card.partitions[unit];
    p.fs = type;
    // A cluster size of 0 asks for the size derived from the type and the partition's size; any
    // earlier label is dropped.
    p.cluster_bytes = cluster_bytes ? cluster_bytes : cluster_bytes_for(type, p.sectors);
    p.label.clear();
    empty_folder(unit);
    save_locked();
}

void sd_card_model_set_label(uint8_t unit, const std::string& label) {
    std::lock_guard<std::mutex> g(lock);
    load_locked();
    if (unit >= card.partition_count) return;
    // The same 33-character limit is applied when the label is read back from the file.
    card.partitions[unit].label = label.substr(0, 33);
    save_locked();
}

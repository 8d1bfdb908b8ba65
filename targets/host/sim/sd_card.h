// The SD card model: the card in the board's slot, with the identity it reports, its size in
// 512-byte sectors and a partition table of two partitions. Each partition's file system is a
// folder under the device-data folder ("sd/bkp" for the first, "sd/ext" for the second), and the
// card's own state (size, identity, partitions, file-system types and labels) is kept in
// "sd/card.conf", so the card survives a reset like the device's does. A card is made with
// default values on first use.
//
// Inserting or removing the card raises the card-detect interrupt. Callable from any host
// thread (the panel, a test).
#pragma once

#include <vemi_hal/vemi_hal_fs.h>
#include <vemi_hal/vemi_hal_sdmmc.h>

#include <cstdint>
#include <string>

// The card-detect interrupt line.
constexpr int kSdCardDetectIrq = 40;

struct SdCardPartition {
    uint32_t sectors = 0;
    VemiHalFsType fs = VemiHalFsTypeNone;
    uint32_t cluster_bytes = 0;  // 0 without a file system
    std::string label;
};

struct SdCardSpec {
    uint32_t sectors = 16 * 1024 * 1024;         // 8 GiB
    uint32_t first_partition_sectors = 0x80000;  // 256 MiB; the second partition takes the rest
    VemiHalSdmmcCardInfo identity = {0x42, "PB", "PB08G", 1, 0, 0x0C0FFEE5, 6, 2024};
};

// Makes a new card in the device-data folder, as it leaves the factory: both partitions carry
// an empty exFAT file system (their folders are emptied). Replaces any card there.
void sd_card_model_create(const SdCardSpec& spec);
// Forgets the loaded card: the next use reads the device-data folder again. The slot holds a
// card. For tests that change the device-data folder.
void sd_card_model_reset();

// Power loss in the middle of writing: after `bytes` more bytes reach the card, nothing else
// changes on it (writes, truncations, removals and new folders fail with a disk error) until
// the power is back. For tests that check what a cut leaves on the card.
void sd_card_model_cut_power_after(uint64_t bytes);
void sd_card_model_restore_power();
// For the HAL: how many of `bytes` reach the card before the power goes (all of them when no
// cut is armed).
uint64_t sd_card_model_power_for(uint64_t bytes);

void sd_card_model_insert();
void sd_card_model_remove();
bool sd_card_model_present();

// ---- For the HAL ----

// Counts insertions and removals: a file system mounted under another count is gone.
uint64_t sd_card_model_generation();
uint32_t sd_card_model_sectors();
VemiHalSdmmcCardInfo sd_card_model_identity();
// False if the card has no such partition (unit 0 or 1).
bool sd_card_model_partition(uint8_t unit, SdCardPartition* partition);
// The folder that holds the partition's files.
std::string sd_card_model_folder(uint8_t unit);
void sd_card_model_set_partitions(uint32_t first_sectors, uint32_t second_sectors);
// Records a new file system (emptying its folder) or a new label.
void sd_card_model_set_filesystem(uint8_t unit, VemiHalFsType fs, uint32_t cluster_bytes);
void sd_card_model_set_label(uint8_t unit, const std::string& label);

// Setting up the card and the storage service for tests and benchmarks (no test framework).
#pragma once

#include <storage/storage.h>

#include <filesystem>

#include "sim/sd_card.h"

// Points the host board at an empty device-data folder holding a new card.
void storage_card_setup(const std::filesystem::path& data_dir, const SdCardSpec& spec = {});
// On a firmware thread: starts the storage service the way start-up does and returns its
// record (open: close it with vemi_record_close(RECORD_STORAGE)).
Storage* storage_service_start();

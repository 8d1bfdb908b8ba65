/*
 * Sets up storage for tests. storage_card_setup empties data_dir, points the board at it and
 * creates a new card model, and it must come first. storage_service_start then starts StorageSrv
 * and opens its record.
 */
#include "storage_service_run.h"

#include <storage/storage_service.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>

#include "hal/board_config.h"

void storage_card_setup(const std::filesystem::path& data_dir, const SdCardSpec& spec) {
    std::filesystem::remove_all(data_dir);
    board_config_set_data_dir(data_dir.string());
    sd_card_model_reset();
    sd_card_model_create(spec);
}

Storage* storage_service_start() {
    VemiThread* service = vemi_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
    vemi_thread_set_appid(service, "storage");
    vemi_thread_start(service);
    return static_cast<Storage*>(vemi_record_open(RECORD_STORAGE));
}

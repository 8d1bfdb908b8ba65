// The storage service thread: brings the card up, publishes record "storage" and then handles
// one client message at a time, in arrival order. Card insertion and removal arrive as a custom
// event from the card-detect interrupt.

#include <vemi/core/log.h>
#include <vemi/core/record.h>
#include <vemi_hal/vemi_hal_fs.h>
#include <vemi_hal/vemi_hal_sdmmc.h>

#include "storage_i.h"

// Tag that prefixes this file's log lines.
#define TAG "Storage"

namespace {

// The only bit this file sets in, or tests among, the loop's custom events.
constexpr uint32_t kEventCardChanged = 1u << 0;

// Runs on the service thread when the queue has input. It takes one message without waiting; if
// none is there it returns. Otherwise the whole request is handled before the next one is taken,
// which gives clients arrival order.
void on_message(VemiEventLoopObject* queue, void* context) {
    StorageMessage message;
    if (vemi_message_queue_get(static_cast<VemiMessageQueue*>(queue), &message, 0) !=
        VemiStatusOk) {
        return;
    }
    storage_process_message(static_cast<StorageService*>(context), &message);
}

// Bits other than kEventCardChanged are ignored.
void on_custom_event(uint32_t events, void* context) {
    if (events & kEventCardChanged)
        storage_process_card_change(static_cast<StorageService*>(context));
}

// Card-detect interrupt: the work is done on the service thread.
void on_card_detect(void* context) {
    // Only a bit is set here, so the card work runs in storage_process_card_change on the service
    // thread, between client messages, never inside the interrupt.
    vemi_event_loop_set_custom_event(static_cast<StorageService*>(context)->loop,
                                     kEventCardChanged);
}

// Subscribers receive only the event type; what changed must be asked for through the record.
void publish(StorageService* storage, StorageEventType type) {
    StorageEvent event = {type};
    vemi_pubsub_publish(storage->api.pubsub, &event);
}

// Builds the service without touching the card. Both scratch strings are given room for
// STORAGE_SCRATCH_PATH_SIZE up front. Every volume starts not ready, writable and stamped with one
// shared start time. The loop is wired to the message queue and the custom events before anything
// can post to it.
StorageService* storage_alloc() {
    auto* storage = vemi_new<StorageService>();
    storage->api.message_queue =
        vemi_message_queue_alloc(STORAGE_MESSAGE_QUEUE_SIZE, sizeof(StorageMessage));
    storage->api.pubsub = vemi_pubsub_alloc();
    storage->path_aliased = vemi_string_alloc();
    storage->path_storage = vemi_string_alloc();
    vemi_string_reserve(storage->path_aliased, STORAGE_SCRATCH_PATH_SIZE);
    vemi_string_reserve(storage->path_storage, STORAGE_SCRATCH_PATH_SIZE);
    uint32_t now = vemi_hal_fs_get_time();
    for (uint8_t i = 0; i < StorageVolumeCount; i++) {
        StorageData& volume = storage->storage[i];
        volume.status = StorageStatusNotReady;
        volume.timestamp = now;
        volume.read_only = false;
    }
    // Unit 0 becomes the backup volume ("0:/") and unit 1 the external one ("1:/").
    storage_fat_init(&storage->storage[StorageVolumeBackup], 0);
    storage_fat_init(&storage->storage[StorageVolumeExternal], 1);
    storage->loop = vemi_event_loop_alloc();
    vemi_event_loop_subscribe_message_queue(storage->loop, storage->api.message_queue,
                                            VemiEventLoopEventIn, on_message, storage);
    vemi_event_loop_set_custom_event_callback(storage->loop, on_custom_event, storage);
    return storage;
}

}  // namespace

// Text for log lines; a value outside the enumeration gets "unknown".
const char* storage_data_status_text(StorageStatus status) {
    switch (status) {
        case StorageStatusOk:
            return "ok";
        case StorageStatusNotReady:
            return "not ready";
        case StorageStatusNotMounted:
            return "not mounted";
        case StorageStatusNoFS:
            return "no filesystem";
        case StorageStatusNotAccessible:
            return "not accessible";
        case StorageStatusErrorInternal:
            return "internal";
    }
    return "unknown";
}

// Steps run in this order and stop at the first failure: card init, backup mount, backup size
// check, backup made read-only, external mount. It returns true only when both volumes are
// mounted.
bool storage_card_start(StorageService* storage) {
    VemiHalSdmmcStatus card = vemi_hal_sdmmc_init_card();
    if (card != VemiHalSdmmcStatusOk) {
        VEMI_LOG_E(TAG, "Storage bsp init failed: %d", int(card));
        return false;
    }
    StorageData* bkp = &storage->storage[StorageVolumeBackup];
    if (bkp->driver->storage.mount(bkp) != FSE_OK) {
        VEMI_LOG_E(TAG, "Backup mount failed: %s", storage_data_status_text(bkp->status));
        return false;
    }
    uint64_t total = 0;
    // Only the total is needed, so no free-space pointer is passed.
    FS_Error error = bkp->driver->common.fs_info(bkp, &total, nullptr);
    if (error != FSE_OK) {
        VEMI_LOG_E(TAG, "Backup check failed: %s", storage_error_get_desc(error));
        bkp->driver->storage.unmount(bkp);
        return false;
    }
    // A backup larger than STORAGE_BACKUP_SIZE_MAX is unmounted again and the external volume is
    // not tried.
    if (total > STORAGE_BACKUP_SIZE_MAX) {
        VEMI_LOG_E(TAG, "Backup partition is too big, probably old partition table, size: %lluMiB",
                   (unsigned long long)(total >> 20));
        bkp->driver->storage.unmount(bkp);
        return false;
    }
    // Set only after the checks pass; a client can change it later with
    // StorageCommandBackupReadOnly.
    bkp->read_only = true;
    StorageData* ext = &storage->storage[StorageVolumeExternal];
    // On this failure the backup stays mounted and read-only, and ext->status, set by the mount,
    // holds the reason.
    if (ext->driver->storage.mount(ext) != FSE_OK) {
        VEMI_LOG_E(TAG, "External mount failed: %s", storage_data_status_text(ext->status));
        return false;
    }
    return true;
}

void storage_card_stop(StorageService* storage) {
    // Unmounts both volumes whatever their state; each unmount sets status NotReady. Open entries
    // stay in the volumes' lists.
    for (StorageData& volume : storage->storage) volume.driver->storage.unmount(&volume);
}

// Whatever happened in the slot (one change or several since the interrupt), the volumes of
// the card that was there are gone; a card in the slot now is brought up afresh. Open handles
// stay reserved until their owners close them, and report FSE_NOT_READY meanwhile.
void storage_process_card_change(StorageService* storage) {
    // Read before storage_card_stop, which resets both statuses to NotReady.
    bool was_mounted = storage->storage[StorageVolumeBackup].status == StorageStatusOk ||
                       storage->storage[StorageVolumeExternal].status == StorageStatusOk;
    storage_card_stop(storage);
    // CardUnmount is published only if a volume was Ok. A change seen while nothing was mounted,
    // such as a removal after a failed mount, publishes no unmount.
    if (was_mounted) {
        VEMI_LOG_I(TAG, "Card removed");
        publish(storage, StorageEventTypeCardUnmount);
    }
    // A card now present is started afresh and reported as CardMount or CardMountError.
    if (vemi_hal_sdmmc_is_card_present()) {
        VEMI_LOG_I(TAG, "Card inserted");
        publish(storage, storage_card_start(storage) ? StorageEventTypeCardMount
                                                     : StorageEventTypeCardMountError);
    }
}

// A missing or failing card at boot only leaves the volumes not Ok; a later insertion retries
// through the detect callback. The callback is registered after storage_alloc, so the loop exists
// before an interrupt can set its event.
int32_t storage_srv(void* context) {
    (void)context;
    StorageService* storage = storage_alloc();
    storage_card_start(storage);
    storage_posix_api_init(&storage->api);
    vemi_hal_sdmmc_set_detect_callback(on_card_detect, storage);
    vemi_record_create(RECORD_STORAGE, &storage->api);
    vemi_event_loop_run(storage->loop);
    // vemi_event_loop_run is not expected to return; reaching this line stops the system.
    vemi_crash("Storage service loop ended");
}

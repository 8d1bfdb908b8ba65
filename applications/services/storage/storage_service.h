/*
 * The storage service: the one thread that works the card's file system. It brings the card's
 * volumes up, publishes record "storage" and handles the file API's requests (lib/storage,
 * <storage/storage.h>) one at a time, in arrival order.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The service thread's entry ("StorageSrv"). */
int32_t storage_srv(void* context);

#ifdef __cplusplus
}
#endif

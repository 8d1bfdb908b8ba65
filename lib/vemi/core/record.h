/*
 * Records: the process-wide directory in which services publish their objects under a name
 * and clients look them up. Opening a record that does not exist yet waits until some thread
 * creates it, so services need no start-order coordination. Names are static texts.
 */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

void vemi_record_init(void);
/* Publishes data under name (a record holds one object; creating it twice is misuse). */
void vemi_record_create(const char* name, void* data);
/* False, changing nothing, while the record is open or awaited. The object is not freed. */
bool vemi_record_destroy(const char* name);
/* True if an entry exists; a pending open has already made one. */
bool vemi_record_exists(const char* name);
/* Waits until the record exists and returns its object. Threads only. */
void* vemi_record_open(const char* name);
void vemi_record_close(const char* name);

#ifdef __cplusplus
}
#endif

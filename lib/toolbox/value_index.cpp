/*
 * Finds a string's position in a table by linear scan, skipping null entries; no match returns 0,
 * like index 0.
 */
#include "value_index.h"

#include <vemi/core/check.h>

extern "C" {

size_t value_index_string(const char* value, const char* const values[], size_t values_count) {
    vemi_check(value && (values || values_count == 0));
    for (size_t i = 0; i < values_count; i++) {
        if (values[i] && strcmp(values[i], value) == 0) return i;
    }
    return 0;
}

}  // extern "C"

/* Looking a value up in a table of values (settings choices shown as lists). */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Index of the first non-null entry equal to `value`; 0 when none is. */
size_t value_index_string(const char* value, const char* const values[], size_t values_count);

#ifdef __cplusplus
}
#endif

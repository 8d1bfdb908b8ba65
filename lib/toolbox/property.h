/*
 * Key/value output for diagnostics (device information, power): a key built from parts joined
 * by a separator, a formatted value, handed to an output callback.
 */
#pragma once

#include <vemi/core/vemi_string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PropertyValueOutCallback)(const char* key, const char* value, bool last,
                                         void* context);

typedef struct {
    VemiString* key;   /* scratch */
    VemiString* value; /* scratch */
    PropertyValueOutCallback out;
    char sep;
    bool last;
    void* context;
} PropertyValueContext;

/* The first nparts arguments are the key's parts (texts). With fmt, the remaining arguments are
 * formatted into the value; without, the next argument is the value text. */
void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned int nparts, ...);

#ifdef __cplusplus
}
#endif

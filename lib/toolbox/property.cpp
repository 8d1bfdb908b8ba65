/*
 * Builds one key/value pair in the context's scratch strings and hands both to the output
 * callback. The variadic list is read strictly in order: key parts first, then the value's
 * arguments.
 */
#include "property.h"

#include <vemi/core/check.h>

extern "C" {

void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned int nparts, ...) {
    vemi_check(ctx && ctx->key && ctx->value && ctx->out);
    va_list args;
    va_start(args, nparts);
    vemi_string_reset(ctx->key);
    for (unsigned int i = 0; i < nparts; i++) {
        const char* part = va_arg(args, const char*);
        // The separator goes only between parts: the parts "power" and "battery" with sep '.' give
        // "power.battery".
        if (i > 0) vemi_string_push_back(ctx->key, ctx->sep);
        vemi_string_cat_str(ctx->key, part);
    }
    if (fmt) {
        // The format comes from the caller, after the key's parts: not checkable here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        vemi_string_vprintf(ctx->value, fmt, args);
#pragma GCC diagnostic pop
    } else {
        vemi_string_set_str(ctx->value, va_arg(args, const char*));
    }
    va_end(args);
    ctx->out(vemi_string_get_cstr(ctx->key), vemi_string_get_cstr(ctx->value), ctx->last,
             ctx->context);
}

}  // extern "C"

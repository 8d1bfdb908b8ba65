/*
 * Holds one constant Version record that describes this build, filled mostly from build-time
 * macros, and exposes its fields through C getters. Each getter except the branch number and dirty
 * flag uses pick, so a null pointer reads this build's own record.
 */
#include "version.h"

#include <version_info.h>

namespace {

// The host board's hardware target number.
constexpr uint8_t kTarget = 7;

constexpr Version kThisBuild = {
    VERSION_MAGIC,
    1,
    1,
    VERSION_GIT_HASH,
    VERSION_GIT_BRANCH,
    VERSION_BUILD_DATE,
    "unknown",  // development builds carry no release number
    kTarget,
    VERSION_BUILD_DIRTY != 0,
    "Official",
    VERSION_GIT_ORIGIN,
};

// A null pointer selects this build's record.
const Version& pick(const Version* v) {
    return v ? *v : kThisBuild;
}

}  // namespace

extern "C" {

const Version* version_get(void) {
    return &kThisBuild;
}
const char* version_get_githash(const Version* v) {
    return pick(v).git_hash;
}
const char* version_get_gitbranch(const Version* v) {
    return pick(v).git_branch;
}
const char* version_get_gitbranchnum(const Version* v) {
    (void)v;
    // Always "0", whatever v is.
    return "0";
}
const char* version_get_builddate(const Version* v) {
    return pick(v).build_date;
}
const char* version_get_version(const Version* v) {
    return pick(v).version;
}
uint8_t version_get_target(const Version* v) {
    return pick(v).target;
}
bool version_get_dirty_flag(const Version* v) {
    // This getter does not use pick, so a null pointer gives false, not this build's dirty flag.
    return v ? v->build_is_dirty : false;
}
const char* version_get_firmware_origin(const Version* v) {
    return pick(v).firmware_origin;
}
const char* version_get_git_origin(const Version* v) {
    return pick(v).git_origin;
}

}  // extern "C"

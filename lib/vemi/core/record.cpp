#include "record.h"

#include <cstring>
#include <string_view>

#include "check.h"
#include "cpp_alloc.h"
#include "event_flag.h"
#include "mutex.h"

namespace {

constexpr uint32_t kCreated = 1;

struct RecordData {
    VemiEventFlag* flags;
    void* data;
    size_t holders_count;
};

struct NameHash {
    size_t operator()(const char* s) const { return std::hash<std::string_view>{}(s); }
};
struct NameEqual {
    bool operator()(const char* a, const char* b) const { return strcmp(a, b) == 0; }
};

// Entries are separate allocations: an opener keeps using its entry after the registry mutex
// is released, while other records may be added and the dictionary may grow.
struct Registry {
    VemiMutex* mutex;
    vemi::unordered_map<const char*, RecordData*, NameHash, NameEqual> records;
};

Registry* registry = nullptr;

class Locked {
   public:
    explicit Locked(const char* name) {
        vemi_check(registry, "records used before vemi_record_init");
        vemi_check(name, "record without a name");
        vemi_check(vemi_mutex_acquire(registry->mutex, VemiWaitForever) == VemiStatusOk);
    }
    ~Locked() { vemi_check(vemi_mutex_release(registry->mutex) == VemiStatusOk); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

RecordData* find(const char* name) {
    auto it = registry->records.find(name);
    return it == registry->records.end() ? nullptr : it->second;
}

RecordData* get_or_create(const char* name) {
    if (RecordData* r = find(name)) return r;
    auto* r = static_cast<RecordData*>(malloc(sizeof(RecordData)));
    r->flags = vemi_event_flag_alloc();
    registry->records[name] = r;
    return r;
}

}  // namespace

extern "C" {

void vemi_record_init(void) {
    if (!registry) {
        registry = vemi_new<Registry>();
        registry->mutex = vemi_mutex_alloc(VemiMutexTypeNormal);
        return;
    }
    // Once per boot on the device; the host's tests boot many times in one process, each
    // with an empty registry.
    for (auto& [name, r] : registry->records) {
        vemi_event_flag_free(r->flags);
        free(r);
    }
    registry->records.clear();
}

void vemi_record_create(const char* name, void* data) {
    Locked lock(name);
    RecordData* r = get_or_create(name);
    vemi_check(!r->data, "record created twice");
    r->data = data;
    vemi_event_flag_set(r->flags, kCreated);
}

bool vemi_record_destroy(const char* name) {
    Locked lock(name);
    RecordData* r = find(name);
    vemi_check(r, "destroying an unknown record");
    if (r->holders_count) return false;
    vemi_event_flag_free(r->flags);
    registry->records.erase(name);
    free(r);
    return true;
}

bool vemi_record_exists(const char* name) {
    Locked lock(name);
    return find(name) != nullptr;
}

void* vemi_record_open(const char* name) {
    RecordData* r;
    {
        Locked lock(name);
        r = get_or_create(name);
        r->holders_count++;
    }
    // Held open, the entry cannot be destroyed, so it is safe to use without the mutex.
    vemi_check(vemi_event_flag_wait(r->flags, kCreated, VemiFlagWaitAny | VemiFlagNoClear,
                                    VemiWaitForever) == kCreated);
    return r->data;
}

void vemi_record_close(const char* name) {
    Locked lock(name);
    RecordData* r = find(name);
    vemi_check(r, "closing an unknown record");
    vemi_check(r->holders_count > 0, "record closed more often than opened");
    r->holders_count--;
}

}  // extern "C"

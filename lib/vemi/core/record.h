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

#include <utility>

namespace vemi {

/* A record held open for the guard's lifetime, as the object type it publishes:
 *     vemi::RecordGuard<Storage> storage{RECORD_STORAGE};
 *     storage_file_alloc(storage);
 * Opening waits as vemi_record_open does; the record is closed when the guard goes out of scope
 * (a guard moved from closes nothing). */
template <typename T>
class RecordGuard {
   public:
    explicit RecordGuard(const char* name)
        : name_(name), data_(static_cast<T*>(vemi_record_open(name))) {}
    ~RecordGuard() { close(); }
    RecordGuard(RecordGuard&& other) noexcept
        : name_(std::exchange(other.name_, nullptr)), data_(std::exchange(other.data_, nullptr)) {}
    RecordGuard& operator=(RecordGuard&& other) noexcept {
        if (this != &other) {
            close();
            name_ = std::exchange(other.name_, nullptr);
            data_ = std::exchange(other.data_, nullptr);
        }
        return *this;
    }
    RecordGuard(const RecordGuard&) = delete;
    RecordGuard& operator=(const RecordGuard&) = delete;

    T* get() const { return data_; }
    operator T*() const { return data_; }

   private:
    void close() {
        if (name_) vemi_record_close(name_);
        name_ = nullptr;
        data_ = nullptr;
    }

    const char* name_;
    T* data_;
};

}  // namespace vemi
#endif

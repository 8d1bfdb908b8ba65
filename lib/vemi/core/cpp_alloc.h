// C++ objects and containers of firmware code on the firmware heap: vemi_new/vemi_delete for
// objects, and the standard containers and strings with an allocator that uses malloc/free (which
// firmware sources reach the heap through). Firmware modules use these rather than plain new and
// the default allocator, so that the heap figures show what the device would.
#pragma once

#include <cstddef>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memmgr.h"

namespace vemi {

template <typename T>
struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    template <typename U>
    Allocator(const Allocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(memmgr_malloc(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { memmgr_free(p); }
    template <typename U>
    bool operator==(const Allocator<U>&) const noexcept {
        return true;
    }
};

template <typename T>
using vector = std::vector<T, Allocator<T>>;
using string = std::basic_string<char, std::char_traits<char>, Allocator<char>>;
template <typename K, typename V, typename Less = std::less<K>>
using map = std::map<K, V, Less, Allocator<std::pair<const K, V>>>;
template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
using unordered_map = std::unordered_map<K, V, Hash, Eq, Allocator<std::pair<const K, V>>>;

}  // namespace vemi

template <typename T, typename... Args>
T* vemi_new(Args&&... args) {
    return new (memmgr_malloc(sizeof(T))) T(std::forward<Args>(args)...);
}

template <typename T>
void vemi_delete(T* object) {
    if (!object) return;
    object->~T();
    memmgr_free(object);
}

// The firmware heap: a first-fit allocator over the board's heap region.
//
// Every block starts with an 8-byte header: the next free block (as an offset into the region,
// kNone for none) and the block size with the top bit marking an allocated block. Sizes are
// multiples of 8; the free list is ordered by address and neighbours are merged on free. The
// scheduler is suspended while the lists are searched (no lock: interrupts may not allocate).
//
// Under AddressSanitizer the headers and every free byte are poisoned, so that firmware code
// that strays outside its block is caught like with the host allocator.

#include "memmgr.h"

#include <kernel/kernel.h>
#include <vemi_hal/vemi_hal_memory.h>

#include <cstdio>
#include <map>
#include <unordered_map>
#include <vector>

#include "check.h"

// Heap poisoning is a property of the build, not of the board: AddressSanitizer's interface
// header ships with the compiler (GCC and Clang alike), and only sanitizer builds see it.
#if defined(__SANITIZE_ADDRESS__)
#define HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEAP_ASAN 1
#endif
#endif

#if defined(HEAP_ASAN)
#include <sanitizer/asan_interface.h>
#define HEAP_POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define HEAP_UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
#define HEAP_POISON(addr, size) ((void)(addr), (void)(size))
#define HEAP_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kAllocated = 0x80000000u;
constexpr size_t kHeader = 8;
constexpr size_t kAlign = 8;
constexpr size_t kMinSplit = 16;  // a free block is split only if more than this remains

struct Header {
    uint32_t next;  // offset of the next free block, kNone
    uint32_t size;  // whole block, header included; kAllocated when in use
};
static_assert(sizeof(Header) == kHeader);

struct Heap {
    uint8_t* base = nullptr;
    size_t total = 0;
    uint32_t free_head = kNone;
    size_t free_bytes = 0;
    size_t min_free = 0;
    // Traced threads: block address -> size, per thread. Host containers: the tracer's own
    // bookkeeping never lands in the heap it watches.
    std::map<void*, std::unordered_map<void*, size_t>> traces;
};

Heap heap;

Header read(uint32_t off) {
    auto* h = reinterpret_cast<Header*>(heap.base + off);
    HEAP_UNPOISON(h, kHeader);
    Header copy = *h;
    HEAP_POISON(h, kHeader);
    return copy;
}

void write(uint32_t off, Header value) {
    auto* h = reinterpret_cast<Header*>(heap.base + off);
    HEAP_UNPOISON(h, kHeader);
    *h = value;
    HEAP_POISON(h, kHeader);
}

void set_next(uint32_t off, uint32_t next) {
    Header h = read(off);
    h.next = next;
    write(off, h);
}

void init() {
    if (heap.base) return;
    const VemiHalMemoryRegion* region = vemi_hal_memory_get_region(0);
    vemi_check(region && region->start, "no heap region");
    heap.base = static_cast<uint8_t*>(region->start);
    heap.total = region->size_bytes & ~(kAlign - 1);
    vemi_check(heap.total > 2 * kHeader && heap.total < kAllocated, "bad heap region");
    HEAP_POISON(heap.base, heap.total);
    write(0, Header{kNone, uint32_t(heap.total)});
    heap.free_head = 0;
    heap.free_bytes = heap.min_free = heap.total;
}

// Keeps other tasks off the lists for the length of one operation.
class Suspend {
   public:
    Suspend() { kernel_scheduler_suspend(); }
    ~Suspend() { kernel_scheduler_resume(); }
};

void check_context() {
    if (kernel_in_isr()) vemi_crash("memmgt in ISR");
}

__attribute__((no_sanitize("address"))) void copy_bytes(void* dst, const void* src, size_t n) {
    auto* d = static_cast<volatile uint8_t*>(dst);
    auto* s = static_cast<const volatile uint8_t*>(src);
    for (size_t i = 0; i < n; i++) d[i] = s[i];
}

uint32_t offset_of(void* payload) {
    auto* p = static_cast<uint8_t*>(payload);
    if (p < heap.base + kHeader || p >= heap.base + heap.total ||
        (uintptr_t(p) & (kAlign - 1)) != 0)
        vemi_crash("free of a block outside the heap");
    return uint32_t(p - heap.base - kHeader);
}

void* allocate(size_t size) {
    check_context();
    if (size == 0) vemi_crash("malloc(0)");
    void* result = nullptr;
    {
        Suspend suspend;
        init();
        // Larger than the whole heap can never fit; checking first also keeps the rounding
        // below from overflowing.
        if (size > heap.total) vemi_crash("out of memory");
        size_t need = (size + kHeader + kAlign - 1) & ~(kAlign - 1);
        uint32_t prev = kNone;
        for (uint32_t off = heap.free_head; off != kNone;) {
            Header h = read(off);
            if (h.size >= need) {
                uint32_t next = h.next;
                uint32_t taken = h.size;
                if (h.size - need > kMinSplit) {
                    uint32_t rest = off + uint32_t(need);
                    write(rest, Header{h.next, uint32_t(h.size - need)});
                    next = rest;
                    taken = uint32_t(need);
                }
                if (prev == kNone)
                    heap.free_head = next;
                else
                    set_next(prev, next);
                write(off, Header{kNone, taken | kAllocated});
                heap.free_bytes -= taken;
                if (heap.free_bytes < heap.min_free) heap.min_free = heap.free_bytes;
                result = heap.base + off + kHeader;
                HEAP_UNPOISON(result, size);
                memset(result, 0, size);
                break;
            }
            prev = off;
            off = h.next;
        }
        if (result && !heap.traces.empty()) {
            auto it = heap.traces.find(kernel_task_current());
            if (it != heap.traces.end()) it->second[result] = size;
        }
    }
    if (!result) vemi_crash("out of memory");
    return result;
}

// A header swallowed by a merge becomes free payload: zero, like all free memory.
void wipe_header(uint32_t off) {
    write(off, Header{0, 0});
}

size_t payload_size(uint32_t off) {
    return (read(off).size & ~kAllocated) - kHeader;
}

void release(void* ptr) {
    if (!ptr) return;
    check_context();
    Suspend suspend;
    init();
    uint32_t off = offset_of(ptr);
    Header h = read(off);
    if (!(h.size & kAllocated) || h.next != kNone) vemi_crash("heap corruption: bad block freed");
    uint32_t size = h.size & ~kAllocated;
    if (size < kHeader || off + size > heap.total) vemi_crash("heap corruption: bad block size");
    HEAP_UNPOISON(ptr, size - kHeader);
    memset(ptr, 0, size - kHeader);
    HEAP_POISON(ptr, size - kHeader);
    heap.free_bytes += size;
    if (!heap.traces.empty()) {
        auto it = heap.traces.find(kernel_task_current());
        if (it != heap.traces.end()) it->second.erase(ptr);
    }

    // Insert by address, then merge with the neighbours that touch it.
    uint32_t prev = kNone;
    uint32_t next = heap.free_head;
    while (next != kNone && next < off) {
        prev = next;
        next = read(next).next;
    }
    Header self{next, size};
    if (next != kNone && off + size == next) {
        Header n = read(next);
        self.size += n.size;
        self.next = n.next;
        wipe_header(next);
    }
    if (prev != kNone) {
        Header p = read(prev);
        if (prev + p.size == off) {
            p.size += self.size;
            p.next = self.next;
            write(prev, p);
            wipe_header(off);
            return;
        }
        p.next = off;
        write(prev, p);
    } else {
        heap.free_head = off;
    }
    write(off, self);
}

}  // namespace

extern "C" {

void* memmgr_malloc(size_t size) {
    return allocate(size);
}

void memmgr_free(void* ptr) {
    release(ptr);
}

void* memmgr_calloc(size_t count, size_t size) {
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) vemi_crash("out of memory");
    return allocate(total);
}

void* memmgr_realloc(void* ptr, size_t size) {
    if (!ptr) return size ? allocate(size) : nullptr;
    if (size == 0) {
        release(ptr);
        return nullptr;
    }
    size_t old_size;
    {
        Suspend suspend;
        old_size = payload_size(offset_of(ptr));
    }
    void* fresh = allocate(size);
    copy_bytes(fresh, ptr, old_size < size ? old_size : size);
    release(ptr);
    return fresh;
}

char* memmgr_strdup(const char* text) {
    vemi_check(text, "strdup(NULL)");
    size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(allocate(n));
    memcpy(copy, text, n);
    return copy;
}

char* memmgr_strndup(const char* text, size_t max) {
    vemi_check(text, "strndup(NULL)");
    size_t n = strnlen(text, max);
    auto* copy = static_cast<char*>(allocate(n + 1));
    memcpy(copy, text, n);
    return copy;
}

size_t memmgr_get_free_heap(void) {
    Suspend suspend;
    init();
    return heap.free_bytes;
}

size_t memmgr_get_total_heap(void) {
    Suspend suspend;
    init();
    return heap.total;
}

size_t memmgr_get_minimum_free_heap(void) {
    Suspend suspend;
    init();
    return heap.min_free;
}

size_t memmgr_heap_get_max_free_block(void) {
    Suspend suspend;
    init();
    size_t best = 0;
    for (uint32_t off = heap.free_head; off != kNone;) {
        Header h = read(off);
        if (h.size > best) best = h.size;
        off = h.next;
    }
    return best;
}

void memmgr_heap_printf_free_blocks(void) {
    // Collected first: printing may allocate, which must not happen with the lists half read.
    std::vector<std::pair<void*, unsigned long>> blocks;
    {
        Suspend suspend;
        init();
        for (uint32_t off = heap.free_head; off != kNone;) {
            Header h = read(off);
            blocks.emplace_back(heap.base + off, h.size);
            off = h.next;
        }
    }
    for (auto& [addr, size] : blocks) printf("A %p S %lu\r\n", addr, size);
}

void* memmgr_alloc_from_pool(size_t size) {
    return allocate(size);
}
size_t memmgr_pool_get_free(void) {
    return 0;
}
size_t memmgr_pool_get_max_block(void) {
    return 0;
}

void memmgr_heap_enable_thread_trace(void* thread_id) {
    Suspend suspend;
    vemi_check(heap.traces.find(thread_id) == heap.traces.end(), "heap trace enabled twice");
    heap.traces[thread_id];
}

void memmgr_heap_disable_thread_trace(void* thread_id) {
    Suspend suspend;
    vemi_check(heap.traces.erase(thread_id) == 1, "heap trace not enabled");
}

size_t memmgr_heap_get_thread_memory(void* thread_id) {
    Suspend suspend;
    auto it = heap.traces.find(thread_id);
    if (it == heap.traces.end()) return 0xFFFFFFFF;
    size_t sum = 0;
    for (auto& [addr, size] : it->second) {
        uint32_t off = uint32_t(static_cast<uint8_t*>(addr) - heap.base - kHeader);
        if (read(off).size & kAllocated) sum += size;
    }
    return sum;
}

}  // extern "C"

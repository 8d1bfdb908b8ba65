// The firmware heap: first fit, splitting, merging, zero-fill, statistics, tracing, and the
// fatal ends of misuse.

#include <gtest/gtest.h>
#include <vemi/core/memmgr.h>
#include <vemi/core/thread.h>

#include <cstring>

#include "firmware_run.h"

namespace {

// Returns true only when all n bytes at p are zero, so n of 0 gives true. The tests use it to
// check that the allocator hands out zero-filled memory.
bool all_zero(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}

}  // namespace

// a, b and c are taken back to back, so b lies between two used blocks. Freeing b leaves a bounded
// 112-byte hole that the next fitting request must land in.
TEST(Heap, BlocksAreZeroedReusedFirstFitAndMergedBack) {
    run_firmware([] {
        size_t free0 = memmgr_get_free_heap();
        size_t largest0 = memmgr_heap_get_max_free_block();
        auto* a = static_cast<uint8_t*>(memmgr_malloc(40));
        auto* b = static_cast<uint8_t*>(memmgr_malloc(100));
        auto* c = static_cast<uint8_t*>(memmgr_malloc(40));
        EXPECT_TRUE(all_zero(b, 100));
        // Payloads are 8-aligned because each block is an 8-byte header plus a size rounded up to
        // a multiple of 8.
        EXPECT_EQ(uintptr_t(a) % 8, 0u);
        // 40 + 8-byte header = 48; 100 + 8 rounded up to 112.
        EXPECT_EQ(free0 - memmgr_get_free_heap(), 48u + 112u + 48u);
        // b is dirtied before it is freed, so the later zero check on d proves the allocator
        // clears reused memory rather than finding it already clear.
        memset(b, 0xAB, 100);
        memmgr_free(b);
        auto* d = static_cast<uint8_t*>(memmgr_malloc(60));  // first fit: in b's hole
        EXPECT_EQ(d, b);
        EXPECT_TRUE(all_zero(d, 60)) << "freed memory comes back zeroed";
        auto* e = static_cast<uint8_t*>(memmgr_malloc(24));  // 112 - 72 = 40 left in the hole
        // d's block, 60 + 8 = 68 rounded to 72, starts at b's header. e's header follows it, so
        // e's data lies 72 bytes past b. The 40 remaining bytes hold e's 24 + 8 = 32.
        EXPECT_EQ(e, b + 72);
        memmgr_free(a);
        memmgr_free(c);
        memmgr_free(d);
        memmgr_free(e);
        EXPECT_EQ(memmgr_get_free_heap(), free0);
        EXPECT_EQ(memmgr_heap_get_max_free_block(), largest0) << "neighbours merged back";
        // The low-water mark must reflect the peak, when at least 48 + 112 + 48 = 208 bytes were
        // in use at once.
        EXPECT_LE(memmgr_get_minimum_free_heap(), free0 - 208);
    });
}

TEST(Heap, SmallRemaindersAreNotSplitOff) {
    run_firmware([] {
        void* a = memmgr_malloc(100);  // 112-byte block
        // The fence keeps a's block from merging with the free space behind it once a is freed, so
        // the hole stays exactly 112 bytes.
        void* fence = memmgr_malloc(8);
        memmgr_free(a);
        size_t before = memmgr_get_free_heap();
        void* b = memmgr_malloc(88);  // needs 96: a 16-byte rest stays in the block
        EXPECT_EQ(b, a);
        // The free count drops by the whole 112, not 96. The 16-byte rest is too small to become
        // its own free block and stays inside b's block.
        EXPECT_EQ(before - memmgr_get_free_heap(), 112u);
        memmgr_free(b);
        memmgr_free(fence);
    });
}

TEST(Heap, ReallocCallocAndStrdup) {
    run_firmware([] {
        // realloc of null with size 0 gives null; with a nonzero size it acts as malloc.
        EXPECT_EQ(memmgr_realloc(nullptr, 0), nullptr);
        auto* p = static_cast<char*>(memmgr_realloc(nullptr, 8));
        ASSERT_NE(p, nullptr);
        memcpy(p, "abcdefg", 8);
        p = static_cast<char*>(memmgr_realloc(p, 64));
        EXPECT_STREQ(p, "abcdefg");
        // Growing keeps the first 8 bytes, and the 56 new bytes read as zero.
        EXPECT_TRUE(all_zero(p + 8, 56));
        p = static_cast<char*>(memmgr_realloc(p, 4));
        // Only the first 4 bytes are compared because the shrunk block holds no terminator.
        EXPECT_EQ(memcmp(p, "abcd", 4), 0);
        EXPECT_EQ(memmgr_realloc(p, 0), nullptr);

        auto* z = static_cast<uint32_t*>(memmgr_calloc(16, sizeof(uint32_t)));
        EXPECT_TRUE(all_zero(z, 64));
        memmgr_free(z);
        char* s = memmgr_strdup("device");
        EXPECT_STREQ(s, "device");
        memmgr_free(s);
        char* t = memmgr_strndup("device", 3);
        EXPECT_STREQ(t, "dev");
        memmgr_free(t);
        // Freeing null must return quietly rather than stop the device.
        memmgr_free(nullptr);
    });
}

TEST(Heap, TracingCountsWhatAThreadStillHolds) {
    run_firmware([] {
        void* id = vemi_thread_get_current_id();
        // Before tracing is enabled for the thread, the query answers all ones rather than zero.
        EXPECT_EQ(memmgr_heap_get_thread_memory(id), 0xFFFFFFFFu);
        memmgr_heap_enable_thread_trace(id);
        void* a = memmgr_malloc(10);
        void* b = memmgr_malloc(30);
        // The traced total is the requested sizes, 10 + 30, without headers or rounding.
        EXPECT_EQ(memmgr_heap_get_thread_memory(id), 40u);
        memmgr_free(a);
        EXPECT_EQ(memmgr_heap_get_thread_memory(id), 30u);
        memmgr_heap_disable_thread_trace(id);
        memmgr_free(b);
        EXPECT_EQ(memmgr_pool_get_free(), 0u);
    });
}

// One fatal misuse case. The name becomes the test's suffix, misuse runs on a firmware thread, and
// report is a regex the death output must match.
struct HeapDeath {
    const char* name;
    void (*misuse)();
    const char* report;
};

class HeapMisuse : public testing::TestWithParam<HeapDeath> {};

TEST_P(HeapMisuse, StopsTheDeviceWithItsReport) {
    // The threadsafe style re-executes the test binary for the child instead of only forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    void (*misuse)() = GetParam().misuse;
    // Every misuse must end the process with exit code 70 and print its report.
    EXPECT_EXIT(run_firmware([misuse] { misuse(); }), testing::ExitedWithCode(70),
                GetParam().report);
}

// In the calloc case the product 2^33 × 2^33 = 2^66 exceeds size_t. In the rounding case, SIZE_MAX
// - 3 plus header and rounding wraps. Both must be reported as out of memory, not turned into a
// small block.
INSTANTIATE_TEST_SUITE_P(
    Heap, HeapMisuse,
    testing::Values(
        HeapDeath{"MallocZero", [] { memmgr_malloc(0); }, "\\[CRASH\\]\\[test\\] malloc\\(0\\)"},
        HeapDeath{"Exhausted", [] { memmgr_malloc(size_t(1) << 40); }, "out of memory"},
        HeapDeath{"CallocProductOverflows", [] { memmgr_calloc(size_t(1) << 33, size_t(1) << 33); },
                  "out of memory"},
        HeapDeath{"RoundingOverflows", [] { memmgr_malloc(SIZE_MAX - 3); }, "out of memory"},
        HeapDeath{"DoubleFree",
                  [] {
                      void* p = memmgr_malloc(16);
                      memmgr_free(p);
                      // The second free of the same block is caught as heap corruption.
                      memmgr_free(p);
                  },
                  "heap corruption"},
        HeapDeath{"ForeignPointer",
                  [] {
                      static int outside;
                      // A static's address lies outside the heap's range, so freeing it is fatal.
                      memmgr_free(&outside);
                  },
                  "outside the heap"},
        HeapDeath{"TraceTwice",
                  [] {
                      memmgr_heap_enable_thread_trace(vemi_thread_get_current_id());
                      // Enabling the trace a second time for the same thread is fatal.
                      memmgr_heap_enable_thread_trace(vemi_thread_get_current_id());
                  },
                  "heap trace enabled twice"}),
    [](const testing::TestParamInfo<HeapDeath>& p) { return p.param.name; });

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a freed block is poisoned, so a stray write dies with ASan's
// use-after-poison report.
TEST(HeapDeathTest, StrayAccessIsCaughtLikeWithTheHostAllocator) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_firmware([] {
                     auto* p = static_cast<volatile char*>(memmgr_malloc(16));
                     // const_cast only strips volatile for the call. Volatile on p keeps the later
                     // store from being optimised away.
                     memmgr_free(const_cast<char*>(p));
                     p[3] = 1;  // use after free
                 }),
                 "use-after-poison");
}
#endif

// The parallel search when memory runs out in a worker, so far out that the worker cannot even
// keep its piece's result or the message about it. Global operator new is replaced here, in a
// binary of its own, so that one thread's allocations can be made to fail from a chosen moment.
#include <cstdlib>
#include <new>

// The replacements below take memory from malloc and give it back to free, as a pair; GCC, seeing
// only the inlined free beside a call of operator new, takes them for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "parallel.hpp"
#include "test_support.hpp"

namespace {

thread_local bool allocations_fail = false;

}  // namespace

void* operator new(size_t size) {
    if (!allocations_fail) {
        if (void* memory = std::malloc(size == 0 ? 1 : size)) {
            return memory;
        }
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, size_t) noexcept {
    std::free(memory);
}

namespace {

using OutOfMemory = InTempDir;

// The sieve's primes, until a slice would reach `limit`: from there on every allocation of the
// worker's thread fails, beginning with the sieve's own.
OpenPrimes primes_until(uint64_t limit) {
    return [limit](uint64_t start) -> NextSlice {
        NextSlice next = library_primes(start);
        return [next, limit]() {
            const std::span<const uint64_t> slice = next();
            if (!slice.empty() && slice.back() >= limit) {
                allocations_fail = true;
                throw std::bad_alloc();
            }
            return slice;
        };
    };
}

// The search stops with one line and status 1; what was committed before stays as committed.
TEST_F(OutOfMemory, AWorkerWithNoMemoryLeftStopsTheSearchWithAMessage) {
    for (const unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        std::filesystem::remove("out3.txt");
        std::filesystem::remove("start3.txt");
        std::ostringstream console;
        testing::internal::CaptureStderr();
        const int status = search_pieces(
            {.piece_span = 100000, .pieces = 100, .threads = threads, .save_every_s = 0}, console,
            primes_until(2000000));
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(errors.starts_with("not enough memory for the primes of [")) << errors;
        EXPECT_TRUE(errors.ends_with("]\r\n")) << errors;
        EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
        const std::string checkpoint = read_file("start3.txt").value_or("0");
        const uint64_t start = std::stoull(checkpoint);
        EXPECT_GT(start, 1000000u);
        EXPECT_LE(start, 2000000u);
        EXPECT_EQ(read_file("out3.txt"), reference_log(start + 2000, start));
    }
}

}  // namespace

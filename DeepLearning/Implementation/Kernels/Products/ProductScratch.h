#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#include <hwy/aligned_allocator.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace KavoImplementation {

// A buffer of one thread's product kernels, kept between products and grown as needed. Buffers of
// 4 MiB or more are whole 2 MiB pages, asked of the kernel as huge pages: a 4096-deep product's
// 8 MiB of packed B is read panel after panel by every tile, over 2048 pages of 4 KiB (measured
// on one core, 768x4096x4096: 73 -> 76 GF/s). Smaller ones stay on small pages: a 784-256-256-10
// epoch at batch 1024 whose 1 MiB packed B took a huge page ran 2-5% slower on two threads.
class ProductScratch {
public:
    float *get(size_t floats) {
        if (floats > _capacity) {
            constexpr size_t kHugePage = size_t(1) << 21, kHugeFrom = size_t(4) << 20;
            _huge.reset();
            _small.reset();
            _capacity = 0;
            if (floats * sizeof(float) < kHugeFrom) {
                // Highway's allocator starts each buffer at another offset, so that a block of A
                // and a panel of B are not 4 KiB apart in every line.
                _small = hwy::AllocateAligned<float>(floats);
                if (!_small)
                    throw std::bad_alloc();
                _capacity = floats;
                return _small.get();
            }
            const size_t bytes = (floats * sizeof(float) + kHugePage - 1) / kHugePage * kHugePage;
            void *memory = std::aligned_alloc(kHugePage, bytes);
            if (!memory)
                throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
            madvise(memory, bytes, MADV_HUGEPAGE);  // advice only: 4 KiB pages still work
#endif
            _huge.reset(static_cast<float *>(memory));
            _capacity = bytes / sizeof(float);
        }
        return _huge ? _huge.get() : _small.get();
    }

private:
    struct Free {
        void operator()(float *memory) const { std::free(memory); }
    };
    std::unique_ptr<float[], Free> _huge;
    hwy::AlignedFreeUniquePtr<float[]> _small{nullptr, hwy::AlignedFreer()};
    size_t _capacity = 0;
};

}  // namespace KavoImplementation

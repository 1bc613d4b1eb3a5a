#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace KavoImplementation {

// A buffer of one thread's product kernels, kept between products and grown as needed. Buffers of
// a megabyte or more are whole 2 MiB pages, asked of the kernel as huge pages: a product's packed
// B is read panel after panel by every tile, and over 4 KiB pages a 4096-deep product's 8 MiB of
// panels needs 2048 TLB entries (measured on one core, 768x4096x4096: 73 -> 76 GF/s).
class ProductScratch {
public:
    float *get(size_t floats) {
        if (floats > _capacity) {
            constexpr size_t kHugePage = size_t(1) << 21, kLine = 64;
            const bool huge = floats * sizeof(float) >= kHugePage / 2;
            const size_t alignment = huge ? kHugePage : kLine;
            const size_t bytes = (floats * sizeof(float) + alignment - 1) / alignment * alignment;
            _data.reset();
            _capacity = 0;
            void *memory = std::aligned_alloc(alignment, bytes);
            if (!memory)
                throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
            if (huge)
                madvise(memory, bytes, MADV_HUGEPAGE);  // advice only: 4 KiB pages still work
#endif
            _data.reset(static_cast<float *>(memory));
            _capacity = bytes / sizeof(float);
        }
        return _data.get();
    }

private:
    struct Free {
        void operator()(float *memory) const { std::free(memory); }
    };
    std::unique_ptr<float[], Free> _data;
    size_t _capacity = 0;
};

}  // namespace KavoImplementation

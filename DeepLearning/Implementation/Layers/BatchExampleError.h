#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace KavoImplementation {

// A failure about one example of a batch (a label a loss cannot use), named by its row in the
// batch: "... of example 8 ...". A layer knows only the row; whoever fed the batch may know which
// dataset example the row holds and can say the same failure with that example named instead.
class BatchExampleError : public std::runtime_error {
   public:
    // The message is before + "example <row>" + after.
    BatchExampleError(std::string before, uint64_t row, std::string after)
        : std::runtime_error(before + "example " + std::to_string(row) + after),
          _before(std::move(before)),
          _after(std::move(after)),
          _row(row) {}

    uint64_t row() const { return _row; }
    // The message with `example` (as "dataset example 1234") in place of "example <row>".
    std::string namingExample(const std::string &example) const { return _before + example + _after; }

   private:
    std::string _before;
    std::string _after;
    uint64_t _row;
};

}  // namespace KavoImplementation

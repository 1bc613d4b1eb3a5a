#pragma once

#include <string>

namespace Kavo {

// The identity of a dataset: an opaque text, equal byte for byte between a dataset, the files it
// was written to and every split manifest made for it.
class DatasetId {
   public:
    DatasetId() = default;
    explicit DatasetId(std::string value) : _value(std::move(value)) {}

    // A fresh identity: 128 random bits written as 8-4-4-4-12 lower-case hexadecimal digits.
    static DatasetId generate();

    const std::string &value() const { return _value; }
    bool operator==(const DatasetId &other) const = default;

   private:
    std::string _value;
};

}  // namespace Kavo

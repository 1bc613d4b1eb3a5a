#pragma once

// Python forms of the kernel-source records of serialised expressions.

#include <nanobind/nanobind.h>

#include <vector>

#include "DeepLearning/Implementation/CudaKernels/CudaKernelSourceRecord.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

// The seven always-present keys, then the five protection keys that are not empty.
nb::dict cudaKernelSourceRecordToDict(const KavoImplementation::CudaKernelSourceRecord &record);
nb::list cudaKernelSourceRecordsToList(const std::vector<KavoImplementation::CudaKernelSourceRecord> &records);
nb::list cudaKernelTrustedKeysToList(const std::vector<KavoImplementation::CudaKernelTrustedKeys> &keys);

}  // namespace Kavo::PythonBindings

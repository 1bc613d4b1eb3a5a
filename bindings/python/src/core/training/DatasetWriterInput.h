#pragma once

// The checks of DatasetWriter's write arguments against the writer's layout, and the views they
// become. Views point into the arguments' memory; everything they point into is held by the
// call's KeepAlive until the framework write returns.

#include <nanobind/nanobind.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "DeepLearning/Api/Data/DatasetWriter.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;

struct WriteKeepAlive {
    std::vector<nb::object> objects;
    std::deque<std::array<unsigned char, 8>> scalars;
};

// The dict's value under name (ValueError "<context> missing key '<name>'" when absent).
nb::object requireDictItem(nb::dict dict, const std::string &name, const std::string &context);
// A metadata scalar (int32, uint32, int64, uint64) as bytes owned by the keep-alive list.
const void *metadataScalarBytes(nb::handle value, KavoImplementation::DataType type, const std::string &label,
                                WriteKeepAlive &keepAlive);
// A one-dimensional C-contiguous host array of exactly the metadata type: its first element and
// its length.
std::pair<const void *, uint64_t> metadataIndexArray(nb::handle value, KavoImplementation::DataType type,
                                                     const std::string &label, WriteKeepAlive &keepAlive);

DatasetWriter::TensorViews buildTensorViews(nb::dict tensors, const DatasetLayout &layout, const std::string &context,
                                            WriteKeepAlive &keepAlive);
DatasetWriter::TensorBatchViews buildTensorBatchViews(nb::dict tensors, const DatasetLayout &layout,
                                                      const std::string &context, WriteKeepAlive &keepAlive);
DatasetWriter::RaggedTensorViews buildRaggedTensorViews(nb::handle raggedTensors, const DatasetLayout &layout,
                                                        const std::string &context, WriteKeepAlive &keepAlive);
DatasetWriter::RaggedTensorBatchViews buildRaggedTensorBatchViews(nb::handle raggedTensors, const DatasetLayout &layout,
                                                                  const std::string &context, WriteKeepAlive &keepAlive);

DatasetWriter::WindowedTensorReferenceViews buildWindowedReferenceViews(nb::dict tensors, const DatasetLayout &layout,
                                                                        const std::string &context,
                                                                        WriteKeepAlive &keepAlive);
DatasetWriter::WindowedTensorReferenceBatchViews buildWindowedReferenceBatchViews(nb::dict tensors,
                                                                                  const DatasetLayout &layout,
                                                                                  const std::string &context,
                                                                                  WriteKeepAlive &keepAlive);
DatasetWriter::AffineWindowedTensorReferenceViews buildAffineReferenceViews(nb::dict tensors,
                                                                            const DatasetLayout &layout,
                                                                            const std::string &context,
                                                                            WriteKeepAlive &keepAlive);

}  // namespace Kavo::PythonBindings

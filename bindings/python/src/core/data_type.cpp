// kavo.DataType and kavo.MetricAggregation: plain Python enumerations (members do not compare
// equal to integers; .value gives the framework code).

#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Implementation/Layers/Metrics/MetricAggregation.h"
#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace Kavo::PythonBindings {

// Must run before any binder that uses a DataType or MetricAggregation member as a default
// argument, because nanobind converts a default to a Python object at the moment the function is
// defined. The Attention binding does this with DataType::FP32 for compute_data_type.
void bind_data_types(nb::module_ &kavo) {
    using KavoImplementation::DataType;
    using KavoImplementation::MetricAggregation;
    nb::enum_<DataType> dataType(kavo, "DataType");
    // The string is the Python member name and is independent of the C++ enumerator: BOOLEAN
    // becomes kavo.DataType.bool and FP8_E4M3 becomes fp8_e4m3. An enumerator without an entry
    // here has no Python member and cannot be converted to one.
    dataType.value("bool", DataType::BOOLEAN)
        .value("int8", DataType::INT8)
        .value("uint8", DataType::UINT8)
        .value("int16", DataType::INT16)
        .value("uint16", DataType::UINT16)
        .value("int32", DataType::INT32)
        .value("uint32", DataType::UINT32)
        .value("int64", DataType::INT64)
        .value("uint64", DataType::UINT64)
        .value("fp16", DataType::FP16)
        .value("fp32", DataType::FP32)
        .value("fp64", DataType::FP64)
        .value("bf16", DataType::BF16)
        .value("tf32", DataType::TF32)
        .value("fp8_e4m3", DataType::FP8_E4M3)
        .value("fp8_e5m2", DataType::FP8_E5M2);
    setPublicModule(dataType, "kavo");

    nb::enum_<MetricAggregation> aggregation(kavo, "MetricAggregation");
    aggregation.value("MEAN_BY_EXAMPLE", MetricAggregation::MEAN_BY_EXAMPLE)
        .value("SUM", MetricAggregation::SUM)
        .value("MIN", MetricAggregation::MIN)
        .value("MAX", MetricAggregation::MAX)
        .value("RATIO", MetricAggregation::RATIO);
    setPublicModule(aggregation, "kavo");
}

}  // namespace Kavo::PythonBindings

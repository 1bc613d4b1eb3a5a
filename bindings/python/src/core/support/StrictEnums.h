#pragma once

// The one rule for enumeration arguments:
// - Bound enumerations accept only their own members: the binding library's implicit conversion
//   from int is switched off for them (kavo.Tensor([2], 11) is a TypeError, as an argument of the
//   wrong kind should be; so is an int given as a ScanOp). Every enumeration bound by the module is
//   listed here, so that all translation units agree on its caster.
// - An argument declared as MemberOrValue<E> also takes, on the converting pass, an int equal to
//   a member's value (an int that is no member's value is still a TypeError). The expression
//   dtype setters (with_output_dtype, with_compute_dtype, cast), the reductions' compute_dtype and
//   output_dtype and the dtypes of CudaKernelExpression's builder take their DataType this way.
// - Kavo::TrainingStep::GradientClearPolicy keeps the binding library's own caster (below).

#include <nanobind/nanobind.h>

#include "DeepLearning/Api/Data/DatasetAccessPolicy.h"
#include "DeepLearning/Api/Data/DatasetSchema.h"
#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Implementation/Layers/Metrics/MetricAggregation.h"
#include "DeepLearning/Implementation/Layers/Metrics/LossExpression.h"
#include "DeepLearning/Api/Layers/Ragged/SegmentedReduction.h"
#include "DeepLearning/Api/Layers/Utility/Pooling.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Training/Trainer.h"
#include "DeepLearning/Api/Training/TrainingRunResult.h"
#include "DeepLearning/Api/Training/TrainingRuns.h"
#include "DeepLearning/Api/Training/TrainingStatistics.h"
#include "DeepLearning/Implementation/Expression/AttentionOptions.h"
#include "DeepLearning/Implementation/Expression/ExprOp.h"
#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

#define KAVO_STRICT_ENUM_CASTER(EnumType)                                                                          \
    namespace nanobind::detail {                                                                                   \
    template <>                                                                                                    \
    struct type_caster<EnumType> {                                                                                 \
        NB_INLINE bool from_python(handle src, uint32_t flags, cleanup_list *cleanup) noexcept {                    \
            int64_t result;                                                                                        \
            bool rv = NB_CALL(enum_from_python)(NB_CTX_C(cleanup), &typeid(EnumType), src.ptr(), &result,           \
                                                flags & ~(uint32_t)cast_flags::convert);                           \
            if (rv)                                                                                                \
                value = (EnumType)result;                                                                          \
            return rv;                                                                                             \
        }                                                                                                          \
        NB_INLINE static handle from_cpp(EnumType src, rv_policy, cleanup_list *cleanup) noexcept {                \
            return NB_CALL(enum_from_cpp)(NB_CTX_C(cleanup), &typeid(EnumType), (int64_t)src);                     \
        }                                                                                                          \
        NB_TYPE_CASTER(EnumType, const_name<EnumType>())                                                           \
    };                                                                                                             \
    }

KAVO_STRICT_ENUM_CASTER(KavoImplementation::DataType)
KAVO_STRICT_ENUM_CASTER(KavoImplementation::TensorPlacement::MemDevices)
KAVO_STRICT_ENUM_CASTER(KavoImplementation::MetricAggregation)
KAVO_STRICT_ENUM_CASTER(Kavo::Network::StatusCode)
KAVO_STRICT_ENUM_CASTER(KavoImplementation::ScanOp)
KAVO_STRICT_ENUM_CASTER(Kavo::SegmentedReduction::Type)
KAVO_STRICT_ENUM_CASTER(Kavo::Pooling::Type)
KAVO_STRICT_ENUM_CASTER(Kavo::DatasetFieldKind)
KAVO_STRICT_ENUM_CASTER(KavoImplementation::Glorot::Mode)
KAVO_STRICT_ENUM_CASTER(Kavo::Loss::LossShape)
KAVO_STRICT_ENUM_CASTER(Kavo::Loss::LabelType)
KAVO_STRICT_ENUM_CASTER(KavoImplementation::LossExpression::Formula)
KAVO_STRICT_ENUM_CASTER(Kavo::DeviceDatasetStorage)
KAVO_STRICT_ENUM_CASTER(Kavo::WindowedDeviceCache)
KAVO_STRICT_ENUM_CASTER(Kavo::TrainingEventPhase)
KAVO_STRICT_ENUM_CASTER(Kavo::TrainingRunStatus)
KAVO_STRICT_ENUM_CASTER(Kavo::TrainingRunCompletionReason)
KAVO_STRICT_ENUM_CASTER(Kavo::TrainingRunsFailurePolicy)
KAVO_STRICT_ENUM_CASTER(KavoImplementation::AttentionTensorLayout)
KAVO_STRICT_ENUM_CASTER(KavoImplementation::AttentionMaskKind)
KAVO_STRICT_ENUM_CASTER(KavoImplementation::RotaryScalingKind)
namespace Kavo::PythonBindings {

// An enumeration argument that also takes an int equal to one of its members' values; it shows
// in signatures as the enumeration itself.
template <typename E>
struct MemberOrValue {
    E value{};
    operator E() const { return value; }
};

}  // namespace Kavo::PythonBindings

namespace nanobind::detail {
template <typename E>
struct type_caster<Kavo::PythonBindings::MemberOrValue<E>> {
    NB_INLINE bool from_python(handle src, uint32_t flags, cleanup_list *cleanup) noexcept {
        int64_t result;
        bool rv = NB_CALL(enum_from_python)(NB_CTX_C(cleanup), &typeid(E), src.ptr(), &result, flags);
        if (rv)
            value.value = (E)result;
        return rv;
    }
    NB_INLINE static handle from_cpp(const Kavo::PythonBindings::MemberOrValue<E> &src, rv_policy, cleanup_list *cleanup) noexcept {
        return NB_CALL(enum_from_cpp)(NB_CTX_C(cleanup), &typeid(E), (int64_t)src.value);
    }
    NB_TYPE_CASTER(Kavo::PythonBindings::MemberOrValue<E>, const_name<E>())
};
}  // namespace nanobind::detail

// Kavo::TrainingStep::GradientClearPolicy is the one bound enumeration left to the binding
// library's own caster: a training step's gradient_clear_policy also accepts the member's value
// as an int.

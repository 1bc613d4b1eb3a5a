// The stage that launches a user CUDA kernel (translated and compiled for the CPU).

#include <cstring>
#include <variant>

#include "DeepLearning/Implementation/CudaKernels/CudaKernelRuntime.h"
#include "DeepLearning/Implementation/Kernels/KernelSupport.h"
#include "DeepLearning/Implementation/Expression/ShapeInference.h"

namespace KavoImplementation {

namespace {

// Callers test isFloatingType first, so a dtype that is neither floating nor listed here is passed
// as a signed integer.
bool isUnsigned(DataType dtype) { return dtype == DataType::UINT32 || dtype == DataType::UINT64; }

// A value in the declared by-value type, as the kernel parameter receives it.
KavoKernelArg byValue(double value, DataType dtype) {
    KavoKernelArg argument;
    argument.dtype = static_cast<int32_t>(dtype);
    if (isFloatingType(dtype)) {
        argument.kind = KavoKernelArg::FLOATING;
        // Rounding through float gives the kernel the value an FP32 parameter would hold: 0.1
        // arrives as 0.10000000149011612.
        argument.value.f64 = dtype == DataType::FP32 ? static_cast<double>(static_cast<float>(value)) : value;
    } else if (isUnsigned(dtype)) {
        argument.kind = KavoKernelArg::UNSIGNED;
        // Converting a negative double to an unsigned type is undefined in C++, so everything from
        // zero down becomes 0: -3.0 gives 0.
        argument.value.u64 = value <= 0.0 ? 0 : static_cast<uint64_t>(value);
        if (dtype == DataType::UINT32)
            argument.value.u64 = static_cast<uint32_t>(argument.value.u64);
    } else {
        argument.kind = KavoKernelArg::SIGNED;
        // The cast drops the fraction toward zero, so -2.7 becomes -2; INT32 then keeps the low 32
        // bits.
        argument.value.i64 = static_cast<int64_t>(value);
        if (dtype == DataType::INT32)
            argument.value.i64 = static_cast<int32_t>(argument.value.i64);
    }
    return argument;
}

// Holds the argument descriptions and turns them into KavoKernelArg values on each run. The list
// built by run is local, so nothing carries over from one run to the next.
class CudaKernelStage : public PlanStage {
   public:
    explicit CudaKernelStage(CudaKernelStageParameters p) : _p(std::move(p)) {
        kind = CompiledStageKind::CudaKernel;
        // Read from _p because p has already been moved from at this point.
        outputs = _p.outputs;
    }

    void run(const RunContext &context) const override {
        std::vector<KavoKernelArg> arguments;
        arguments.reserve(_p.arguments.size());
        // Order matters: the generated launch wrapper hands argument number a to parameter number
        // a of the entrypoint.
        for (const CudaKernelStageArgument &argument : _p.arguments) {
            switch (argument.kind) {
                case CudaKernelStageArgument::Kind::BUFFER: {
                    KavoKernelArg pointer;
                    pointer.kind = KavoKernelArg::POINTER;
                    pointer.dtype = static_cast<int32_t>(argument.dtype);
                    // The stage stores only an index; the address is looked up on each run, so it
                    // follows the buffers of the given context.
                    pointer.value.pointer = context.buffers[argument.buffer];
                    pointer.bytes = argument.bytes;
                    arguments.push_back(pointer);
                    break;
                }
                case CudaKernelStageArgument::Kind::RUNTIME_SCALAR:
                    // The value passes through the double parameter of byValue, unlike the
                    // constants below, which keep their 64-bit integer forms.
                    arguments.push_back(byValue(context.scalar(argument.scalar), argument.dtype));
                    break;
                case CudaKernelStageArgument::Kind::CONSTANT: {
                    KavoKernelArg constant;
                    constant.dtype = static_cast<int32_t>(argument.dtype);
                    // ofConstant has already narrowed the value to its dtype, so this only picks
                    // the union member that matches the kind.
                    if (isFloatingType(argument.dtype)) {
                        constant.kind = KavoKernelArg::FLOATING;
                        constant.value.f64 = argument.floating;
                    } else if (isUnsigned(argument.dtype)) {
                        constant.kind = KavoKernelArg::UNSIGNED;
                        constant.value.u64 = argument.unsignedValue;
                    } else {
                        constant.kind = KavoKernelArg::SIGNED;
                        constant.value.i64 = argument.signedValue;
                    }
                    arguments.push_back(constant);
                    break;
                }
            }
        }
        // Clearing comes before the launch, so output elements that no thread writes read as 0
        // instead of as leftovers. outputBytes must have one entry for each output, in the same
        // order.
        for (size_t k = 0; k < _p.outputs.size(); ++k)
            std::memset(context.buffers[_p.outputs[k]], 0, _p.outputBytes[k]);
        // A failed launch throws out of run, and the outputs may then be partly written.
        runCudaKernelLaunch(_p.kernel->name(), *_p.module, _p.config, _p.usesBarriers, arguments);
    }

   private:
    CudaKernelStageParameters _p;
};

}  // namespace

CudaKernelStageArgument CudaKernelStageArgument::ofBuffer(uint32_t buffer, DataType dtype, uint64_t bytes) {
    CudaKernelStageArgument argument;
    argument.kind = Kind::BUFFER;
    argument.buffer = buffer;
    argument.dtype = dtype;
    argument.bytes = bytes;
    return argument;
}

CudaKernelStageArgument CudaKernelStageArgument::ofRuntimeScalar(const ScalarSource &source, DataType dtype) {
    CudaKernelStageArgument argument;
    argument.kind = Kind::RUNTIME_SCALAR;
    argument.scalar = source;
    argument.dtype = dtype;
    return argument;
}

// Fills the signed, unsigned and floating forms whatever the dtype is; run later reads the one the
// dtype selects.
CudaKernelStageArgument CudaKernelStageArgument::ofConstant(const CudaKernelExpression::ScalarValue &value, DataType dtype,
                                                          const CudaKernelExpression::LaunchContext &context) {
    CudaKernelStageArgument argument;
    argument.kind = Kind::CONSTANT;
    argument.dtype = dtype;
    // Integers keep all 64 bits; the floating form is used for floating dtypes only.
    std::visit(
        [&](const auto &v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, CudaKernelExpression::DimExpr>) {
                // A dimension expression is resolved now, so the stage holds a plain number and
                // needs no launch context when it runs.
                uint64_t resolved = context.resolve(v);
                argument.unsignedValue = resolved;
                argument.signedValue = static_cast<int64_t>(resolved);
                argument.floating = static_cast<double>(resolved);
            } else if constexpr (std::is_floating_point_v<V>) {
                const double d = static_cast<double>(v);
                argument.floating = d;
                // An out-of-range double cannot be cast to an integer, so the limit sits just
                // under 2^63 (about 9.22e18). 1e19 gives 0, and so does NaN, which fails both
                // comparisons.
                argument.signedValue = d >= -9.2e18 && d <= 9.2e18 ? static_cast<int64_t>(d) : 0;
                // The same guard just under 2^64: -2.0 gives 0 here while signedValue holds -2.
                argument.unsignedValue = d > 0.0 && d <= 1.8e19 ? static_cast<uint64_t>(d) : 0;
            } else {
                // A negative integer wraps here: -1 becomes 18446744073709551615, while
                // signedValue keeps -1.
                argument.unsignedValue = static_cast<uint64_t>(v);
                argument.signedValue = static_cast<int64_t>(v);
                argument.floating = static_cast<double>(v);
            }
        },
        value);
    if (dtype == DataType::FP32)
        argument.floating = static_cast<double>(static_cast<float>(argument.floating));
    // Keeps the low 32 bits: 4294967295 becomes -1.
    if (dtype == DataType::INT32)
        argument.signedValue = static_cast<int32_t>(argument.signedValue);
    if (dtype == DataType::UINT32)
        argument.unsignedValue = static_cast<uint32_t>(argument.unsignedValue);
    return argument;
}

std::shared_ptr<PlanStage> makeCudaKernelStage(CudaKernelStageParameters parameters) {
    return std::make_shared<CudaKernelStage>(std::move(parameters));
}

}  // namespace KavoImplementation

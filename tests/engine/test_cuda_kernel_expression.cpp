// CUDA kernel expressions run on the CPU: translation, compilation, launches with barriers and
// shared memory, atomics, fused use, gradients through explicit backward kernels, and the
// protection of kernel source in serialised definitions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/CudaKernels/CudaKernelExpression.h"
#include "DeepLearning/Implementation/CudaKernels/CudaKernelProtection.h"
#include "DeepLearning/Implementation/CudaKernels/CudaKernelTranslator.h"
#include "DeepLearning/Implementation/Expression/FusedEquation.h"

using namespace KavoImplementation;
using DimExpr = CudaKernelExpression::DimExpr;

namespace {

// Checks CUDA kernel expressions on the host, from source translation to gradients and
// serialisation. A typical test declares a kernel with the builder, stamps it with named input
// tensors on a stream, runs the plan and synchronizes before reading any output, because results
// and launch errors are only dependable after that wait. Expected numbers are recomputed in plain
// C++ beside each kernel. The later tests embed a kernel in a larger expression, differentiate it
// through its backward kernel, and send its definition through JSON with the keys kept apart.
const TensorPlacement kHost(TensorPlacement::MemDevices::CPU);

// Fills the tensor in flat order. The loop runs over the values and not the shape, so there must
// be no more values than elements: shape {3, 100} takes 300. With fewer values the tail is left
// unwritten.
Tensor hostTensor(const std::vector<uint64_t> &shape, const std::vector<float> &values) {
    Tensor tensor(kHost, TensorDescriptor(DataType::FP32, shape));
    for (size_t i = 0; i < values.size(); ++i)
        tensor.getMemPtr<float>()[i] = values[i];
    return tensor;
}

// Copies the elements out, so the result outlives the tensor. The pointer is read as float
// whatever the data type, so this fits FP32 host tensors only, after the stream has been
// synchronized.
std::vector<float> values(const Tensor &tensor) {
    const float *data = tensor.getMemPtr<float>();
    return {data, data + tensor.getTotalNumElements()};
}

// The guard on i matters because blocks are whole: 300 elements in blocks of 64 need five blocks,
// or 320 threads, and the last 20 must not write. The cast widens the index before the
// multiplication, so a large grid does not wrap at 32 bits.
const char *kScaleAdd = R"(
extern "C" __global__ void scale_add(const float *x, const float *y, float *out, float alpha, unsigned long long n) {
    unsigned long long i = blockIdx.x * (unsigned long long)blockDim.x + threadIdx.x;
    if (i < n)
        out[i] = alpha * x[i] + y[i];
}
)";

// The declarations follow the order of the kernel's parameters: x, y, out, alpha, n. n is derived
// from the element count of x, so it follows the stamped shape, and the launch uses the same
// count. alpha carries the value 2.5, which the test's expected result repeats.
CudaKernelExpression scaleAdd() {
    return CudaKernelExpression::builder("scale_add")
        .source(kScaleAdd)
        .entry("scale_add")
        .input("x", DataType::FP32)
        .input("y", DataType::FP32)
        .outputLike("out", DataType::FP32, "x")
        .scalar("alpha", DataType::FP32, 2.5f)
        .scalar("n", DataType::UINT64, DimExpr::numel("x"))
        .launchGrid1D(DimExpr::numel("x"), 64, 0)
        .build();
}

}  // namespace

TEST(CudaKernelExpression, ElementwiseKernelRunsOnTheCpu) {
    CudaKernelExpression kernel = scaleAdd();
    // scale_add never calls __syncthreads, so its threads need not wait for each other.
    EXPECT_FALSE(kernel.usesBarriers());
    std::vector<float> x(300), y(300);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = 0.01f * static_cast<float>(i);
        y[i] = 1.0f - 0.5f * static_cast<float>(i);
    }
    Stream stream(kHost);
    // The inputs have two dimensions although the kernel indexes them flat, so this also covers
    // numel over a shape: 3 * 100 gives n = 300.
    StampedExecutionPlan plan = kernel.stamp({{"x", hostTensor({3, 100}, x)}, {"y", hostTensor({3, 100}, y)}}, {}, stream, {});
    plan.run();
    stream.synchronize();
    std::vector<float> out = values(plan.output("out"));
    for (size_t i = 0; i < x.size(); ++i)
        EXPECT_FLOAT_EQ(out[i], 2.5f * x[i] + y[i]) << i;
    // Stamped alone, the kernel must be the plan's single stage, with no extra copy or helper
    // stage around it.
    EXPECT_EQ(plan.debugStageKinds(), std::vector<std::string>{"CudaKernel"});
}

namespace {

// Per-row sums with a tree reduction in static shared memory, then a second pass through dynamic
// shared memory that subtracts each row's mean: two barriers per step.
const char *kRowCentering = R"(
#include <cuda_runtime.h>
#define BLOCK 128

template <typename T>
__device__ T square(T v) { return v * v; }

__shared__ float file_scope_total[1];

extern "C" __global__ void __launch_bounds__(BLOCK) center_rows(const float *__restrict__ x, float *out, float *norms, int columns) {
    __shared__ float partial[BLOCK];
    extern __shared__ float row[];
    const int r = blockIdx.x;
    float sum = 0.0f;
    for (int c = threadIdx.x; c < columns; c += blockDim.x) {
        row[c] = x[r * columns + c];
        sum += row[c];
    }
    partial[threadIdx.x] = sum;
    __syncthreads();
    #pragma unroll
    for (int stride = BLOCK / 2; stride > 0; stride >>= 1) {
        if (threadIdx.x < stride)
            partial[threadIdx.x] += partial[threadIdx.x + stride];
        __syncthreads();
    }
    if (threadIdx.x == 0)
        file_scope_total[0] = partial[0] / columns;
    __syncthreads();
    const float mean = file_scope_total[0];
    for (int c = threadIdx.x; c < columns; c += blockDim.x) {
        out[r * columns + c] = row[c] - mean;
        atomicAdd(&norms[r], square(row[c] - mean));
    }
}
)";

}  // namespace

// Each block handles one row. With 300 columns and 128 threads, threads 0 to 43 take three columns
// each and the others two. The reduction then halves its stride from 64 down to 1, seven rounds,
// leaving the row sum in partial[0]. The barrier after each round keeps a thread from reading a
// partner's partial before it is complete. The kernel only adds to norms, so the expected values
// depend on that output starting at zero.
TEST(CudaKernelExpression, SharedMemoryBarriersAndAtomics) {
    CudaKernelExpression kernel = CudaKernelExpression::builder("center_rows")
                                      .source(kRowCentering)
                                      .entry("center_rows")
                                      .input("x", DataType::FP32)
                                      .outputLike("out", DataType::FP32, "x")
                                      .output("norms", DataType::FP32, {DimExpr::dim("x", 0)})
                                      .scalar("columns", DataType::INT32, DimExpr::dim("x", 1))
                                      .launch([](const CudaKernelExpression::LaunchContext &context) {
                                          CudaKernelLaunchConfig config;
                                          // One block per row, because the kernel uses blockIdx.x
                                          // as the row index: five rows give a grid of 5.
                                          config.gridX = static_cast<uint32_t>(context.dim("x", 0));
                                          // Must equal BLOCK in the source. The reduction starts
                                          // at BLOCK / 2 and reads partial entries that only a
                                          // full block of 128 threads has filled.
                                          config.blockX = 128;
                                          // Room for one float per column in the unsized row
                                          // array: 4 * 300 = 1200 bytes. The kernel indexes row by
                                          // column, so a smaller size would put the last columns
                                          // out of bounds.
                                          config.dynamicSharedBytes = static_cast<uint32_t>(4 * context.dim("x", 1));
                                          return config;
                                      })
                                      .build();
    EXPECT_TRUE(kernel.usesBarriers());
    const uint64_t rows = 5, columns = 300;
    std::vector<float> x(rows * columns);
    // Adding the row number gives the rows clearly different means, so a kernel that mixed up rows
    // or kept a total from an earlier block would miss the expected values.
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = std::sin(0.37f * static_cast<float>(i)) + static_cast<float>(i / columns);
    Stream stream(kHost);
    StampedExecutionPlan plan = kernel.stamp({{"x", hostTensor({rows, columns}, x)}}, {}, stream, {});
    plan.run();
    stream.synchronize();
    std::vector<float> out = values(plan.output("out")), norms = values(plan.output("norms"));
    // The reference is summed in double, one row at a time, so the tolerances mostly absorb the
    // kernel's float rounding and its different order of addition.
    for (uint64_t r = 0; r < rows; ++r) {
        double mean = 0.0, norm = 0.0;
        for (uint64_t c = 0; c < columns; ++c)
            mean += x[r * columns + c] / static_cast<double>(columns);
        for (uint64_t c = 0; c < columns; ++c) {
            double centred = x[r * columns + c] - mean;
            norm += centred * centred;
            EXPECT_NEAR(out[r * columns + c], centred, 1e-5);
        }
        // The tolerance scales with the norm, since this is a sum of 300 squares and its rounding
        // error grows with its size, unlike the single values checked above.
        EXPECT_NEAR(norms[r], norm, 1e-3 * norm);
    }
}

// Sixteen elements in blocks of 8 make two blocks. Only thread 3 of block 1 breaks the assertion,
// the one that would write y[11], so the coordinates in the message can have just one right value.
TEST(CudaKernelExpression, AFailingThreadFailsTheLaunchWithItsCoordinates) {
    CudaKernelExpression kernel = CudaKernelExpression::builder("checked")
                                      .source("__global__ void k(const float *x, float *y) {\n"
                                              "    assert(threadIdx.x != 3 || blockIdx.x != 1);\n"
                                              "    y[blockIdx.x * blockDim.x + threadIdx.x] = x[0];\n}\n")
                                      .entry("k")
                                      .input("x", DataType::FP32)
                                      .output("y", DataType::FP32, {DimExpr::constant(16)})
                                      .launchGrid1D(DimExpr::constant(16), 8, 0)
                                      .build();
    Stream stream(kHost);
    StampedExecutionPlan plan = kernel.stamp({{"x", hostTensor({1}, {1})}}, {}, stream, {});
    // This call sits outside the try block: the launch error is expected from synchronize, and an
    // exception thrown here would fail the test.
    plan.run();
    try {
        stream.synchronize();
        FAIL() << "the assertion did not fail the launch";
    } catch (const std::runtime_error &error) {
        // The message names the kernel by its builder name, checked, and not by its entry point k,
        // and quotes the asserted condition as written in the source.
        EXPECT_NE(std::string(error.what()).find("CudaKernelExpression 'checked' failed: device assertion failed: "
                                                 "threadIdx.x != 3 || blockIdx.x != 1"),
                  std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("(block (1, 0, 0), thread (3, 0, 0))"), std::string::npos) << error.what();
    }
}

// One refusal case: a kernel source and the whole message its translation must produce. Both point
// to string literals, so nothing has to be freed.
struct RefusedSource {
    const char *source;
    const char *message;
};

class TranslatorRefusals : public ::testing::TestWithParam<RefusedSource> {};

// Runs once per case and calls the translator directly, so no tensor, stream or launch is
// involved. Only std::invalid_argument is caught; another exception type fails the test.
TEST_P(TranslatorRefusals, NameTheConstructAndItsLine) {
    try {
        translateCudaKernel("k", GetParam().source, "k", 1);
        FAIL() << "translated: " << GetParam().source;
    } catch (const std::invalid_argument &error) {
        // The comparison is exact, so a change to the wording or to the line count in a translator
        // message must be repeated in the table below.
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    CudaKernelExpression, TranslatorRefusals,
    ::testing::Values(
        RefusedSource{"#include </etc/passwd>\n__global__ void k(float *x) {}",
                      "CudaKernelExpression 'k': line 1: #include </etc/passwd> is not supported: the kernel is compiled with "
                      "Kavo's CUDA prelude, which provides the CUDA built-ins; only the CUDA headers and standard C and C++ "
                      "headers may be included."},
        RefusedSource{"__global__ void k(float *x) {\n  asm(\"nop\");\n}", "CudaKernelExpression 'k': line 2: inline assembly is not supported."},
        RefusedSource{"__global__ void k(float *x) {\n\n  x[0] = __shfl_down_sync(0xffffffff, x[0], 1);\n}",
                      "CudaKernelExpression 'k': line 3: the warp-level primitive __shfl_down_sync is not supported (CUDA threads "
                      "run one after another on the CPU)."},
        RefusedSource{"__global__ void k(float *x) { other<<<1, 1>>>(x); }",
                      "CudaKernelExpression 'k': line 1: kernel launches from device code (dynamic parallelism) are not supported."},
        RefusedSource{"__global__ void k(float *x) { __shared__ float s[4] = {0}; }",
                      "CudaKernelExpression 'k': line 1: __shared__ variables cannot have initializers."},
        RefusedSource{"__global__ void k(float *x) { x[0] = clock64(); }", "CudaKernelExpression 'k': line 1: clock64 is not supported."},
        RefusedSource{"__global__ void k(float *x) { int n = __syncthreads_count(1); }",
                      "CudaKernelExpression 'k': line 1: __syncthreads_count is not supported; use __syncthreads with a __shared__ "
                      "reduction."}));

TEST(CudaKernelExpression, BuilderChecksTheDeclarations) {
    // Returns the text of the std::invalid_argument a call throws. If nothing is thrown it returns
    // std::string(), which equals none of the expected messages, so a lost check shows up as a
    // failed comparison.
    auto message = [](const std::function<void()> &call) {
        try {
            call();
        } catch (const std::invalid_argument &error) {
            return std::string(error.what());
        }
        return std::string();
    };
    // The clash is on the name alone, since the two declarations differ in type. There is no
    // build() here, so input() itself must refuse the duplicate.
    EXPECT_EQ(message([] { CudaKernelExpression::builder("k").input("x", DataType::FP32).input("x", DataType::FP16); }),
              "CudaKernelExpression 'k': the name 'x' is already declared as an input.");
    EXPECT_EQ(message([] { CudaKernelExpression::builder("k").entry("not an identifier"); }),
              "CudaKernelExpression 'k': the entry point must be the name of a __global__ function (an identifier), got "
              "'not an identifier'.");
    // Everything but the reference to q is in place, and no input is declared at all, so the shape
    // of y has nothing to be computed from.
    EXPECT_EQ(message([] { CudaKernelExpression::builder("k").source("x").entry("k").output("y", DataType::FP32, {DimExpr::dim("q", 0)}).launchGrid1D(DimExpr::constant(1), 1, 0).build(); }),
              "CudaKernelExpression 'k': the shape of output 'y' refers to 'q', which is not a tensor input of the kernel.");
    // The declaration is complete except for its launch rule, which build() must insist on because
    // nothing else gives the grid and block sizes.
    EXPECT_EQ(message([] { CudaKernelExpression::builder("k").source("x").entry("k").input("x", DataType::FP32).outputLike("y", DataType::FP32, "x").build(); }),
              "CudaKernelExpression 'k': build() needs a launch rule (launch(...) or launch_grid_1d(...)).");
    EXPECT_EQ(message([] { CudaKernelExpression::builder("k").hostRuntimeScalarInput("s", DataType::FP16); }),
              "CudaKernelExpression 'k': input 's' cannot have the dtype fp16 (runtime scalars are int32, uint32, int64, uint64, fp32 "
              "or fp64).");
}

namespace {

// y = x^3 with an explicit backward kernel dx = 3 x^2 dy.
CudaKernelExpression cube() {
    // Built first because the forward builder takes the finished backward kernel as an argument.
    // It reads the original x as well as dy, since the derivative 3 x^2 depends on the input
    // value.
    CudaKernelExpression backward = CudaKernelExpression::builder("cube_backward")
                                        .source("__global__ void cube_grad(const float *x, const float *dy, float *dx, unsigned n) {\n"
                                                "    unsigned i = blockIdx.x * blockDim.x + threadIdx.x;\n"
                                                "    if (i < n) dx[i] = 3.0f * x[i] * x[i] * dy[i];\n}\n")
                                        .entry("cube_grad")
                                        .input("x", DataType::FP32)
                                        .input("dy", DataType::FP32)
                                        .outputLike("dx", DataType::FP32, "x")
                                        .scalar("n", DataType::UINT32, DimExpr::numel("x"))
                                        .launchGrid1D(DimExpr::numel("x"), 32, 0)
                                        .build();
    // The backward call links names across the two kernels: the gradient of y enters as dy, and
    // the backward output dx becomes the gradient of x. Renaming a parameter in either kernel
    // means changing this mapping too.
    return CudaKernelExpression::builder("cube")
        .source("__global__ void cube(const float *x, float *y, unsigned n) {\n"
                "    unsigned i = blockIdx.x * blockDim.x + threadIdx.x;\n"
                "    if (i < n) y[i] = x[i] * x[i] * x[i];\n}\n")
        .entry("cube")
        .input("x", DataType::FP32)
        .outputLike("y", DataType::FP32, "x")
        .scalar("n", DataType::UINT32, DimExpr::numel("x"))
        .launchGrid1D(DimExpr::numel("x"), 32, 0)
        .backward("y", backward, "dy", {{"dx", "x"}})
        .build();
}

}  // namespace

// The whole function is z = sin((2x)^3) + x, so the kernel has generated operations on both sides.
// Its gradient needs the kernel's own backward rule joined to the derivatives of the doubling, the
// sine and the direct x term.
TEST(CudaKernelExpression, FusedWithExpressionsAndDifferentiatedByItsBackwardKernel) {
    CudaKernelExpression kernel = cube();
    Expression x = Expression::input("x");
    // The kernel's input is bound to an expression and not to a plain tensor, so the kernel sees
    // 2x and its backward result must still be multiplied by 2.
    std::vector<Expression> results = kernel.applyExpressions({{"x", x * 2.0}});
    Outputs outputs = Expression::outputs({{"z", results[0].sin() + x}});
    FusedEquation forward = FusedEquation::compile(outputs.physicalOutputs(), 0);
    // Asks for the gradient of x, with the incoming gradient of z supplied under the name dz. The
    // result is read below as x_grad.
    FusedEquation backward = forward.compileBackward({"x"}, std::string("dz"), false);
    std::vector<float> xs = {0.1f, -0.4f, 0.7f, 1.1f, -0.9f}, dz = {1.0f, 0.5f, -2.0f, 0.25f, 3.0f};
    Stream stream(kHost);
    StampedExecutionPlan forwardPlan = forward.stamp({{"x", hostTensor({5}, xs)}}, stream, {}, {}, {});
    forwardPlan.run();
    // The backward plan gets x again beside dz, because the cosine and the kernel's 3 u^2 factor
    // need the forward values.
    StampedExecutionPlan backwardPlan = backward.stamp({{"x", hostTensor({5}, xs)}, {"dz", hostTensor({5}, dz)}}, stream, {}, {}, {});
    backwardPlan.run();
    // One wait covers both plans, as they were stamped on the same stream.
    stream.synchronize();
    std::vector<float> z = values(forwardPlan.output("z")), grad = values(backwardPlan.output("x_grad"));
    for (size_t i = 0; i < xs.size(); ++i) {
        // u is what the kernel receives. For x = 0.1 and dz = 1, u = 0.2 and u^3 = 0.008, so z is
        // about 0.108 and the gradient about 0.24 + 1 = 1.24. The 1.0 term comes from the x added
        // outside the sine.
        double u = 2.0 * xs[i];
        EXPECT_NEAR(z[i], std::sin(u * u * u) + xs[i], 1e-5);
        EXPECT_NEAR(grad[i], dz[i] * (std::cos(u * u * u) * 3.0 * u * u * 2.0 + 1.0), 1e-4);
    }
    std::vector<std::string> kinds = backwardPlan.debugStageKinds();
    // Only the presence of a kernel stage is required, since the rest of the plan may be divided
    // into stages in other ways.
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "CudaKernel"), kinds.end());
}

// Follows one definition through signing, loading, refusal and permission. The keys travel outside
// the payload, and loading a definition does not by itself allow its kernel source to be compiled.
TEST(CudaKernelExpression, SerialisedDefinitionsNeedTheOutOfBandKeys) {
    Outputs outputs = cube().apply({{"x", Expression::input("x")}});
    ExpressionDefinition definition = ExpressionDefinition::fromOutputs(outputs);
    ASSERT_TRUE(definition.hasCudaKernelExpressions());
    ASSERT_EQ(definition.cudaKernelSourceInfo().size(), 2u);  // the kernel and its backward kernel
    nlohmann::json payload = definition.architectureJsonWithCudaKernelManifestSignature();
    const std::string text = payload.dump();
    EXPECT_EQ(text.find("x[i] * x[i] * x[i]"), std::string::npos);  // the source is not in the payload
    // These are the keys of the running process, and the same pair later opens the payload, so
    // signing and loading must happen in one process here.
    CudaKernelTrustedKeys keys = cudaKernelProcessKeys();
    EXPECT_EQ(text.find(keys.signingPublicKey), std::string::npos);
    EXPECT_EQ(text.find(keys.sourceDecryptionKey), std::string::npos);

    EXPECT_THROW(ExpressionDefinition::deserialize(payload, true, "", ""), std::runtime_error);
    EXPECT_THROW(ExpressionDefinition::deserialize(payload, true, keys.signingPublicKey, ""), std::runtime_error);
    // With both keys the definition loads and keeps its canonical hash, so encrypting the source
    // does not alter its identity. The flags checked next show that compilation is still not
    // allowed.
    ExpressionDefinition loaded = ExpressionDefinition::deserialize(payload, false, keys.signingPublicKey, keys.sourceDecryptionKey);
    EXPECT_EQ(loaded.getCanonicalHash(), definition.getCanonicalHash());
    EXPECT_FALSE(loaded.cudaKernelSourceInfo()[0].loadedSourceCompilationAllowed);
    EXPECT_TRUE(loaded.cudaKernelSourceInfo()[0].sourceEncrypted);
    Stream stream(kHost);
    // Compiling the equation is expected to succeed even without permission. The refusal comes at
    // stamp, which is why only that call is wrapped in EXPECT_THROW.
    FusedEquation refused = FusedEquation::compile(loaded.getOutputs(), 0);
    EXPECT_THROW(refused.stamp({{"x", hostTensor({2}, {1, 2})}}, stream, {}, {}, {}), std::runtime_error);
    loaded.allowUnsafeLoadedCudaKernelSourceCompilation(keys.signingPublicKey, keys.sourceDecryptionKey);
    // The equation is compiled again from the loaded outputs after permission is granted, and the
    // earlier refused one is not reused.
    FusedEquation allowed = FusedEquation::compile(loaded.getOutputs(), 0);
    StampedExecutionPlan plan = allowed.stamp({{"x", hostTensor({2}, {1, 2})}}, stream, {}, {}, {});
    plan.run();
    stream.synchronize();
    // The cubes of 1 and 2, showing that the decrypted source computes the same function as the
    // original kernel.
    EXPECT_EQ(values(plan.output("y")), (std::vector<float>{1, 8}));

    // A changed declaration (a launch over more elements) breaks the signature.
    nlohmann::json tampered = payload;
    // The block size was declared as 32. Both keys are correct in the call below, so the changed
    // field is the only reason left for loading to fail.
    tampered["cuda_kernel_sources"][0]["declaration"]["launch"]["block_size"] = 64;
    EXPECT_THROW(ExpressionDefinition::deserialize(tampered, true, keys.signingPublicKey, keys.sourceDecryptionKey), std::runtime_error);
}

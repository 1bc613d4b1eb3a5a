/*
 * Checks the random bit generator, the tensor fills, the shape rules for loss outputs and the
 * building of parameter specifications. The fills are tested through the values they leave in CPU
 * tensors, converted to float so that one comparison works for each element type. Parameter
 * specifications are tested in two phases: build() refuses an incomplete or impossible
 * description, while a storage callback is judged only when createStorage runs it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "DeepLearning/Api/Parameters/ParameterSpecification.h"
#include "DeepLearning/Implementation/Initializers/RandomFill.h"
#include "DeepLearning/Implementation/Layers/Loss/LossShaperShapes.h"
#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "Utilities/Random/Philox.h"

using namespace KavoImplementation;

namespace {

const TensorPlacement CPU(TensorPlacement::MemDevices::CPU, 0);

// Reads any element type as FP32. For FP64 tensors this narrows the values, so comparisons made on
// the result have float precision.
std::vector<float> valuesOf(const Tensor &tensor) {
    std::vector<float> values(tensor.getTotalNumElements());
    convertElements(tensor.getMemPtr<void>(), tensor.getDataType(), values.data(), DataType::FP32, values.size(), false);
    return values;
}

}  // namespace

// The published known-answer vectors of Philox-4x32-10.
TEST(Philox, KnownAnswers) {
    EXPECT_EQ(KavoImplementation::Philox::generate(0, 0, 0), (KavoImplementation::Philox::Block{0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}));
    EXPECT_EQ(KavoImplementation::Philox::generate(~0ull, ~0ull, ~0ull), (KavoImplementation::Philox::Block{0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}));
    // All words differ here, unlike in the two uniform cases above, so exchanged arguments or
    // exchanged halves of a word would show up in the result.
    EXPECT_EQ(KavoImplementation::Philox::generate(0x299f31d0a4093822ull, 0x85a308d3243f6a88ull, 0x0370734413198a2eull),
              (KavoImplementation::Philox::Block{0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}));
}

TEST(RandomFill, ReproducibleAndInRangeForEveryFloatingType) {
    for (DataType type : {DataType::FP32, DataType::FP16, DataType::BF16, DataType::FP64, DataType::FP8_E4M3}) {
        // An odd count, so that the last Philox block is used partly.
        Tensor first(CPU, TensorDescriptor(type, {1001})), second(CPU, TensorDescriptor(type, {1001}));
        // Two separate tensors get the same range and seed, so equal contents show that the fill
        // depends on neither the tensor's address nor earlier calls.
        fillUniform(first, -0.25f, 0.75f, 42);
        fillUniform(second, -0.25f, 0.75f, 42);
        const std::vector<float> a = valuesOf(first), b = valuesOf(second);
        EXPECT_EQ(a, b);
        for (float value : a) {
            EXPECT_GE(value, -0.25f);
            // The upper bound is included because rounding to a coarse type can land on it: a draw
            // just below 0.75 may become 0.75 in FP8_E4M3.
            EXPECT_LE(value, 0.75f);
        }
        fillUniform(second, -0.25f, 0.75f, 43);
        // Whole sequences are compared, since single elements may well coincide under two seeds,
        // above all in an 8-bit type.
        EXPECT_NE(a, valuesOf(second));
    }
}

TEST(RandomFill, NormalMoments) {
    Tensor tensor(CPU, TensorDescriptor(DataType::FP32, {100000}));
    fillNormal(tensor, 1.0f, 2.0f, 7);
    double sum = 0, squares = 0;
    for (float value : valuesOf(tensor)) {
        sum += value;
        squares += double(value) * value;
    }
    // The variance is the mean of the squares less the square of the mean, summed in double so
    // that 100000 additions lose little.
    const double mean = sum / 100000, variance = squares / 100000 - mean * mean;
    // The standard error of the mean is 2 / sqrt(100000), about 0.0063, so the tolerance is nearly
    // five times that. The seed is fixed, so the outcome does not vary between runs.
    EXPECT_NEAR(mean, 1.0, 0.03);
    EXPECT_NEAR(std::sqrt(variance), 2.0, 0.03);
}

TEST(RandomFill, RefusesIntegerTensors) {
    Tensor tensor(CPU, TensorDescriptor(DataType::INT32, {4}));
    EXPECT_THROW(fillUniform(tensor, 0.0f, 1.0f, 1), std::invalid_argument);
}

TEST(LossShaperShapes, OutputsAndReducedAxes) {
    // Eight examples with outputs of 3 x 5. PER_EXAMPLE reduces axes 1 and 2 and leaves {8, 1};
    // PER_OUTPUT reduces axis 0 but keeps it with length 1, giving {1, 3, 5}.
    const std::vector<uint64_t> raw = {8, 3, 5};
    EXPECT_EQ(lossShaperOutputDimensions(raw, OutputLossType::BATCH), (std::vector<uint64_t>{1}));
    EXPECT_EQ(lossShaperOutputDimensions(raw, OutputLossType::PER_EXAMPLE), (std::vector<uint64_t>{8, 1}));
    EXPECT_EQ(lossShaperOutputDimensions(raw, OutputLossType::PER_OUTPUT), (std::vector<uint64_t>{1, 3, 5}));
    EXPECT_EQ(lossShaperReductionAxes(raw, OutputLossType::BATCH), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(lossShaperReductionAxes(raw, OutputLossType::PER_EXAMPLE), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(lossShaperReductionAxes(raw, OutputLossType::PER_OUTPUT), (std::vector<uint32_t>{0}));
}

TEST(ParameterSpecification, StorageFromACallbackIsChecked) {
    // Sets a callback and no shape, so the dimensions stay unknown until createStorage supplies a
    // context.
    auto make = [](Kavo::ParameterSpecification::StorageCallback callback, bool trainable) {
        Kavo::ParameterSpecification::Builder builder;
        builder.name("w").storageCallback(std::move(callback)).trainable(trainable);
        return builder.build();
    };
    PhysicalParameter::StorageContext context({{"feature_input", Tensor(CPU, TensorDescriptor(DataType::FP32, {2, 6}))}});
    Kavo::ParameterSpecification fitted = make(
        [](const PhysicalParameter::StorageContext &context) {
            const Tensor &input = context.getFeatureInput();
            // The parameter's size follows the input: {2, 6} has 6 in dimension 1, so the storage
            // becomes {6, 3}.
            return Kavo::ParameterSpecification::allocateStorage(input, {input.getDimensions()[1], 3}, DataType::FP32);
        },
        true);
    EXPECT_EQ(fitted.createStorage(context, CPU).getDimensions(), (std::vector<uint64_t>{6, 3}));
    EXPECT_EQ(fitted.getFans({6, 3}), (std::pair<uint64_t, uint64_t>{6, 3}));
    // With four dimensions the second one counts as input and the first as output, each times the
    // 3 x 3 kernel: 4 * 9 = 36 and 8 * 9 = 72. A matrix such as {6, 3} is read the other way
    // round, input first.
    EXPECT_EQ(fitted.getFans({8, 4, 3, 3}), (std::pair<uint64_t, uint64_t>{36, 72}));

    // Building succeeds for this and the following two specifications; the returned tensor is
    // examined only after the callback has run.
    Kavo::ParameterSpecification integral = make(
        [](const PhysicalParameter::StorageContext &context) { return Tensor(CPU, TensorDescriptor(DataType::INT32, {3})); }, true);
    EXPECT_THROW(integral.createStorage(context, CPU), std::runtime_error);
    Kavo::ParameterSpecification empty = make([](const PhysicalParameter::StorageContext &) { return Tensor(); }, true);
    EXPECT_THROW(empty.createStorage(context, CPU), std::runtime_error);
    Kavo::ParameterSpecification elsewhere = make(
        [](const PhysicalParameter::StorageContext &) { return Tensor(CPU, TensorDescriptor(DataType::FP32, {3})); }, true);
    // The callback allocates on the CPU whatever is asked for, so its tensor does not match the
    // requested GPU placement.
    EXPECT_THROW(elsewhere.createStorage(context, TensorPlacement(TensorPlacement::MemDevices::GPU, 0)), std::runtime_error);
}

TEST(ParameterSpecification, NeedsExactlyOneStorageDescription) {
    Kavo::ParameterSpecification::Builder neither;
    neither.name("w");
    EXPECT_THROW(neither.build(), std::invalid_argument);
    Kavo::ParameterSpecification::Builder zero;
    // A dimension of zero is refused by build() already, before any storage is requested.
    zero.name("w").shape({3, 0});
    EXPECT_THROW(zero.build(), std::invalid_argument);
    Kavo::ParameterSpecification::Builder fixed;
    fixed.name("w").shape({3});
    const Kavo::ParameterSpecification built = fixed.build();
    // Neither trainability nor an initializer was set, so these are the builder's defaults.
    EXPECT_TRUE(built.isTrainable() && built.isTrainingInitiallyEnabled());
    EXPECT_EQ(built.getInitializer()->getInitializerType(), "Glorot");
}

// kavo._kavo._testing: private hooks through which the test suite reaches binding support code
// that no public call exposes on its own (the argument loaders and the framework failure texts),
// and the engine's training pass until a public trainer drives it.

#include "core/support/ArgumentCasting.h"
#include "core/support/Binders.h"
#include "core/support/PythonHolders.h"
#include "core/support/InterruptibleWaits.h"
#include "core/training/TrainingBinders.h"
#include "Utilities/Common/Check.h"
#include "Utilities/Simd/Simd.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Kernels/Attention/AttentionTileMath.h"
#include "DeepLearning/Implementation/Kernels/Convolution/DirectConvolution.h"
#include "DeepLearning/Implementation/Kernels/Convolution/DirectConvolutionLanes.h"
#include "DeepLearning/Implementation/Kernels/Convolution/DirectFilterGradient.h"
#include "DeepLearning/Implementation/Kernels/Convolution/PoolingSimd.h"
#include "DeepLearning/Implementation/Kernels/Elementwise/FusedKernelOps.h"
#include "DeepLearning/Implementation/Kernels/Elementwise/FusedKernelOpsF64.h"
#include "DeepLearning/Implementation/Kernels/Products/GemmPacked.h"
#include "DeepLearning/Implementation/Kernels/Products/GemmVector.h"
#include "DeepLearning/Implementation/Kernels/Rows/RowKernels.h"
#include "DeepLearning/Implementation/Layers/MergedExpressionChain.h"
#include "DeepLearning/Implementation/Layers/StampedNetwork.h"

#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <thread>

namespace Kavo::PythonBindings {

namespace {

// One training batch through one stamp; returns the network outputs as PlacedNetwork.infer does.
nb::dict trainStep(PlacedNetwork &placed, nb::dict batchInputs, uint64_t stampIndex, std::optional<uint32_t> numValidExamples,
                   uint64_t epoch, float learningRateMultiplier) {
    // Filled while the interpreter lock is still held, because the loop reads Python objects. The
    // training pass below runs without the lock and is given only C++ values.
    Batch batch;
    size_t position = 0;
    for (auto [key, value] : batchInputs) {
        // The position serves the error text alone and counts from 0: if the second key of the
        // dict is not a string, the message names key[1].
        std::string name = castStringArgument(
            key, "train_step() argument 'batch_inputs' key[" + std::to_string(position++) + "]", "str");
        if (nb::isinstance<KavoImplementation::Tensor>(value))
            batch.insert(std::move(name), nb::cast<const KavoImplementation::Tensor &>(value));
        else if (nb::isinstance<KavoImplementation::RaggedTensor>(value))
            batch.insert(std::move(name), nb::cast<const KavoImplementation::RaggedTensor &>(value));
        else
            throw nb::type_error("train_step input values must be kavo.physical.PhysicalTensor or kavo.physical.PhysicalRaggedTensor.");
    }
    // The zero is only a placeholder for None, which the next step replaces with the batch size of
    // the chosen stamp. An explicit 0 is passed on as 0: with a batch size of 32, None gives 32
    // and 0 stays 0.
    uint32_t validExamples = numValidExamples.value_or(0);
    if (!numValidExamples.has_value())
        validExamples = placed.getStampedNetwork(stampIndex).getBatchSize();
    KavoImplementation::OptimizerStep step;
    step.epoch = epoch;
    step.learningRateMultiplier = learningRateMultiplier;
    // The lambda may capture by reference because it runs to its end before this statement does.
    // If a signal handler raises during the pass, its exception leaves from here and no outputs
    // are returned, even when the pass itself finished.
    std::map<std::string, KavoImplementation::LogicalTensor> outputs =
        releasedWithInterruptibleWaits([&] { return placed.trainLogical(batch, stampIndex, validExamples, step); });
    nb::dict result;
    // The lock is held again at this point, as creating Python objects requires. Each value is a
    // variant, so visit picks the cast for the type it holds; the tensor is moved into its Python
    // object, and the map is not used afterwards.
    for (auto &[name, value] : outputs)
        result[nb::str(name.c_str())] = std::visit([](auto &tensor) { return nb::cast(std::move(tensor)); }, value);
    return result;
}

}  // namespace

// Fills one private submodule with hooks. Most are thin lambdas that pass their arguments straight
// to the code under test, so a failure there reaches Python through the binding library's usual
// translation of exceptions.
void bind_testing(nb::module_ &kavo) {
    nb::module_ testing = kavo.def_submodule("_testing");
    testing.doc() = "Private hooks of the test suite.";

    testing.def("simd_path", []() { return std::string(KavoImplementation::Simd::activePath()); },
                "The SIMD path dispatched kernels run: baseline, avx2 or avx512.");
    // Each dispatched probe names the target its compiled copy was built for.
    testing.def("simd_kernel_targets", []() {
        namespace impl = KavoImplementation;
        // The map is ordered by key, so the resulting dict lists the names alphabetically,
        // starting with attention, and not in the order written here. The dispatch entry is the
        // target chosen for the process, against which the other entries can be compared.
        return std::map<std::string, std::string>{
            {"dispatch", KavoImplementation::Simd::targetName(KavoImplementation::Simd::dispatchedTarget())},
            {"fused_f32", KavoImplementation::Simd::targetName(impl::fusedKernelCompiledTarget())},
            {"fused_f64", KavoImplementation::Simd::targetName(impl::fusedKernelF64CompiledTarget())},
            {"attention", KavoImplementation::Simd::targetName(impl::attentionTileCompiledTarget())},
            {"rows", KavoImplementation::Simd::targetName(impl::rowKernelCompiledTarget())},
            {"products", KavoImplementation::Simd::targetName(impl::gemmPackedCompiledTarget())},
            {"matrix_vector", KavoImplementation::Simd::targetName(impl::gemmVectorCompiledTarget())},
            {"convolution", KavoImplementation::Simd::targetName(impl::directConvolutionCompiledTarget())},
            {"convolution_lanes", KavoImplementation::Simd::targetName(impl::lanesConvolutionCompiledTarget())},
            {"convolution_epilogue", KavoImplementation::Simd::targetName(impl::convolutionEpilogueCompiledTarget())},
            {"filter_gradient", KavoImplementation::Simd::targetName(impl::filterGradientCompiledTarget())},
            {"pooling", KavoImplementation::Simd::targetName(impl::poolingCompiledTarget())},
        };
    }, "The SIMD target each probed kernel family's dispatched copy was compiled for.");
    // This count and the three after it cover the whole process, so a test of one run has to
    // compare two readings: 5 before and 8 after means that 3 stages ran in between.
    testing.def("convolution_direct_stages", &KavoImplementation::directConvolutionStagesRun,
                "Convolution stages the direct kernel (output positions in lanes) has run in this process.");
    testing.def("convolution_lanes_stages", &KavoImplementation::lanesConvolutionStagesRun,
                "Convolution stages the kernel with output channels in lanes has run in this process.");
    testing.def("pipelined_products", &KavoImplementation::gemmPackedPipelinedProducts,
                "fp32 products run in this process as one parallel pass over several chunks of B.");
    testing.def("grouped_products", &KavoImplementation::gemmPackedGroupedProducts,
                "fp32 products run in this process as one parallel pass over column groups of one chunk of B.");

    // Leaving out num_valid_examples gives an empty optional, which trainStep turns into the full
    // batch size; the other defaults select the first stamp, epoch 0 and an unscaled learning
    // rate.
    testing.def("train_step", &trainStep, nb::arg("placed_network"), nb::arg("batch_inputs"), nb::arg("stamp_index") = 0,
                nb::arg("num_valid_examples").none() = nb::none(), nb::arg("epoch") = 0, nb::arg("learning_rate_multiplier") = 1.0f,
                "One training pass of a placed network stamp (forward, losses, backward, parameter updates).");
    // The gradient of the latest training pass (a handle on the stamp's gradient tensor), or None.
    testing.def(
        "get_gradient",
        [](const BoundParameter &parameter, uint64_t stampIndex) -> nb::object {
            // Must come before the gradient is looked up: if synchronizing throws, the caller gets
            // that failure and no handle.
            parameter.synchronize(stampIndex);
            const std::optional<KavoImplementation::Tensor> &gradient = parameter.getGradient(stampIndex);
            // The value is an lvalue, so the Python object receives its own copy of the handle and
            // does not point into the optional held by the parameter.
            return gradient.has_value() ? nb::cast(gradient.value()) : nb::none();
        },
        nb::arg("bound_parameter"), nb::arg("stamp_index") = 0);
    testing.def("set_parameter_initialization_seed", &Network::setParameterInitializationSeed, nb::arg("network"), nb::arg("seed"));
    // The chains of layers one stamp runs as merged expressions: each chain's layer types and its
    // plan's stage kinds, in the stamp's layer order.
    testing.def(
        "merged_layer_chains",
        [](PlacedNetwork &placed, uint64_t stampIndex) {
            // Reaches Python as a list of pairs of string lists, layer types first and stage kinds
            // second. It is empty when the stamp runs no merged chain.
            std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> chains;
            for (const std::shared_ptr<KavoImplementation::Layer> &layer : placed.getStampedNetwork(stampIndex).getLayers()) {
                // Gives null for a layer that does not implement the mergeable interface. Such
                // layers are skipped, as are mergeable ones that do not run a merged plan, so the
                // result can be shorter than the layer list.
                auto *mergeable = dynamic_cast<KavoImplementation::MergeableExpressionLayer *>(layer.get());
                if (mergeable != nullptr && mergeable->runsMergedPlan())
                    chains.emplace_back(mergeable->mergedChain().layerTypes, mergeable->mergedChain().stageKinds);
            }
            return chains;
        },
        nb::arg("placed_network"), nb::arg("stamp_index") = 0);
    // These binders add their own hooks to the same submodule, so names must stay distinct across
    // them and this function.
    bind_optimizer_testing(testing);
    bind_metric_testing(testing);

    // Runs one named-context loader and returns what it produced.
    testing.def(
        "load",
        [](const std::string &loader, nb::handle value, const std::string &context, const std::string &expected,
           bool convert) -> nb::object {
        // The name picks the loader, and the result is wrapped again as a Python object so that a
        // test can compare it. The convert flag reaches only the integer, double and data_type
        // loaders; for the others it has no effect. None is let through by the none() mark on the
        // value argument, so the loader itself decides what to do with it.
        if (loader == "int32") return nb::int_(castInt32Argument(value, context, expected, convert));
        if (loader == "int64") return nb::int_(castInt64Argument(value, context, expected, convert));
        if (loader == "uint64") return nb::int_(castUInt64Argument(value, context, expected, convert));
        if (loader == "double") return nb::float_(castDoubleArgument(value, context, expected, convert));
        if (loader == "bool") return nb::bool_(castBoolArgument(value, context, expected));
        if (loader == "data_type") return nb::cast(loadDataTypeArgument(value, context, expected, convert));
        if (loader == "string") return nb::str(castStringArgument(value, context, expected).c_str());
        // The sequence, dict and list loaders already return Python objects, so their results need
        // no wrapping.
        if (loader == "sequence") return castSequenceArgument(value, context, expected);
        if (loader == "dict") return castDictArgument(value, context, expected);
        if (loader == "list") return loadListArgument(value, context, expected);
        if (loader == "tensor") return nb::cast(castTensorArgument(value, context, expected));
        if (loader == "ragged_tensor") return nb::cast(castRaggedTensorArgument(value, context, expected));
        // A misspelled loader name raises ValueError instead of returning None, which a test could
        // mistake for a result. The exception copies the text, so the temporary string may end
        // with this statement.
        throw nb::value_error(("unknown loader " + loader).c_str());
        },
        nb::arg("loader"), nb::arg("value").none(), nb::arg("context"), nb::arg("expected"), nb::arg("convert"));
    // Runs one keyword loader (context "<display>() argument '<name>'").
    testing.def(
        "load_keyword",
        [](const std::string &loader, nb::handle value, const std::string &displayName, const std::string &argumentName,
           const std::string &expected) -> nb::object {
        // Unlike the hook above, these loaders take the display name and the argument name
        // separately and build the context from them. There is no convert flag here.
        if (loader == "unsigned") return nb::int_(castUnsignedArgument(value, displayName, argumentName, expected));
        if (loader == "list") return castListArgument(value, displayName, argumentName, expected);
        if (loader == "uint64_sequence")
            return nb::cast(castUInt64SequenceArgument(value, displayName, argumentName, expected));
        if (loader == "data_type") return nb::cast(castDataTypeArgument(value, displayName, argumentName, expected));
        // The expected text is not passed on for this loader, so whatever the test gives for it
        // has no effect.
        if (loader == "optional_data_type")
            return nb::cast(castOptionalDataTypeArgument(value, displayName, argumentName));
        throw nb::value_error(("unknown loader " + loader).c_str());
        },
        nb::arg("loader"), nb::arg("value").none(), nb::arg("display_name"), nb::arg("argument_name"),
        nb::arg("expected"));
    testing.def("python_type_name", [](nb::handle value) { return pythonTypeName(value); }, nb::arg("value").none());
    // Calls the failure function directly with a fixed condition and function name. The caller
    // chooses the line number, so the expected text does not change when this source is edited.
    testing.def("fail_check", [](int line) { KavoImplementation::checkFailed("!dimensions.empty()", __FILE__, line, "construct"); });
    testing.def("fail_unreachable", []() { KAVO_UNREACHABLE(); });
    testing.def("fail_error", [](const std::string &message) { KAVO_ERROR(message); });
    // Hands the object to a handle that is released on another thread.
    testing.def("release_on_thread", [](nb::handle value) {
        // The reference is taken here, while the lock is still held, as the holder's constructor
        // requires.
        GilSafePythonObject holder(value);
        // The lock has to be free before the join: the other thread needs it to drop the
        // reference, and waiting for that thread while holding the lock would deadlock.
        nb::gil_scoped_release release;
        // The holder is moved, not copied, so the thread has the only handle and its assignment of
        // an empty one drops the reference there. The lambda is mutable because it assigns to its
        // capture.
        std::thread([held = std::move(holder)]() mutable { held = GilSafePythonObject(); }).join();
    });
    bind_data_testing(testing);
    bind_training_testing(testing);
}

}  // namespace Kavo::PythonBindings

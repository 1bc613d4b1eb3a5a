// kavo.PlacedNetwork (and the stamped networks it hands out).

#include "core/support/ArgumentCasting.h"
#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "core/support/InterruptibleWaits.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace Kavo::PythonBindings {

namespace {

using KavoImplementation::StampedNetwork;
using PhysicalTensor = KavoImplementation::Tensor;

constexpr const char *inferDoc = R"(
Run one inference batch through this placed network stamp.

Parameters
----------
batch_inputs : dict[str, kavo.physical.PhysicalTensor | kavo.physical.PhysicalRaggedTensor]
    Logical dense or ragged input fields keyed by NetworkInput/RaggedNetworkInput name.
    A RaggedNetworkInput declared with a partition may be supplied as just its packed
    values tensor; the partition-owning input supplies the offsets for that batch.
stamp_index : int, default 0
    Stamped network instance to execute.

Returns
-------
dict[str, kavo.physical.PhysicalTensor | kavo.physical.PhysicalRaggedTensor]
    Logical external outputs keyed by NetworkOutput/RaggedNetworkOutput name. Ragged
    component tensors remain implementation details.
)";

// Works in three steps: converts the Python dict to a C++ batch, runs the pass without the
// interpreter lock, and builds a Python dict from the outputs. Python objects are touched only in
// the first and last steps, while the lock is held.
nb::dict infer(PlacedNetwork &self, nb::dict batchInputs, uint64_t stampIndex) {
    Batch batch;
    // Used only in the error message for a key that is not a string. It counts from zero, so a bad
    // third key is reported as key[2].
    size_t position = 0;
    for (auto [key, value] : batchInputs) {
        // The error's context is spelled out only for a key that is not a str.
        std::optional<std::string> loaded = loadString(key);
        // loadString gives an empty optional for a key it cannot read as a string, and only then
        // is the longer message put together. Ordinary keys avoid that cost on every batch.
        std::string name = loaded ? std::move(*loaded)
                                  : castStringArgument(key, "PlacedNetwork.infer() argument 'batch_inputs' key[" +
                                                                std::to_string(position) + "]", "str");
        ++position;
        // Dense tensors are tested first, then ragged ones. Any other value raises a TypeError
        // before the network runs, so a bad entry never leads to a partly executed batch.
        if (nb::isinstance<PhysicalTensor>(value))
            batch.insert(std::move(name), nb::cast<const PhysicalTensor &>(value));
        else if (nb::isinstance<KavoImplementation::RaggedTensor>(value))
            batch.insert(std::move(name), nb::cast<const KavoImplementation::RaggedTensor &>(value));
        else
            throw nb::type_error(
                "PlacedNetwork.infer input values must be kavo.physical.PhysicalTensor or "
                "kavo.physical.PhysicalRaggedTensor.");
    }
    // The lambda uses only C++ objects, which is what makes it possible to run without the
    // interpreter lock. A Python layer in the network can then take the lock during the pass. Keep
    // Python objects out of this lambda.
    std::map<std::string, KavoImplementation::LogicalTensor> outputs =
        releasedWithInterruptibleWaits([&] { return self.inferLogical(batch, stampIndex); });
    nb::dict result;
    // The lock is held again here, as creating Python objects requires. Each value is moved out of
    // the map, so outputs must not be read afterwards. The map is ordered by name, so the result
    // lists its outputs in name order, not in the order the network declares them.
    for (auto &[name, value] : outputs)
        result[nb::str(name.c_str())] =
            std::visit([](auto &tensor) { return nb::cast(std::move(tensor)); }, value);
    return result;
}

}  // namespace

// Registers StampedNetwork before PlacedNetwork, so that the type is already known when
// get_stamped_network is bound.
void bind_placed_network(nb::module_ &kavo) {
    nb::class_<StampedNetwork> stamped(kavo, "StampedNetwork");
    setPublicModule(stamped, "kavo");
    stamped.doc() = "\nOne stamp of a placed network: its physical layers on one device.\n";
    stamped.def("get_placement", [](const StampedNetwork &self) { return self.getPlacement(); });
    stamped.def("get_batch_size", &StampedNetwork::getBatchSize);
    stamped.def("get_network_input_names", &StampedNetwork::getNetworkInputNames);
    stamped.def("get_network_output_names", &StampedNetwork::getNetworkOutputNames);
    // The layer list itself is not exposed to Python, only its length.
    stamped.def("get_num_layers", [](const StampedNetwork &self) { return static_cast<uint32_t>(self.getLayers().size()); });

    nb::class_<PlacedNetwork> placed(kavo, "PlacedNetwork");
    setPublicModule(placed, "kavo");
    // Calls that wait for the passes of other threads let go of the interpreter lock while they
    // wait: a pass may need it for a Python layer.
    placed.def("save", &PlacedNetwork::save, nb::arg("directory"), nb::arg("overwrite") = false,
               nb::arg("save_optimizer_state") = false, nb::call_guard<nb::gil_scoped_release>());
    placed.def("get_num_stamps", &PlacedNetwork::getNumStamps);
    placed.def("set_training_dropout_enabled", &PlacedNetwork::setTrainingDropoutEnabled, nb::arg("enabled"),
               nb::call_guard<nb::gil_scoped_release>(),
               "\nDrain work already submitted by this placement, then enable or disable training-time dropout\n"
               "for all controllable physical layers. Configured dropout probabilities are unchanged. Callers\n"
               "must not submit batches concurrently with this operation.\n");
    placed.def("is_training_dropout_enabled", &PlacedNetwork::isTrainingDropoutEnabled);
    placed.def("get_num_training_dropout_controllable_layers", &PlacedNetwork::getNumTrainingDropoutControllableLayers);
    // Has no call guard, unlike save, because infer reads and builds Python dicts and releases the
    // lock itself for just the pass.
    placed.def("infer", &infer, nb::arg("batch_inputs"), nb::arg("stamp_index") = 0, inferDoc);
    // The stamp is returned by reference and still belongs to the placed network.
    // reference_internal keeps the placed network alive for as long as Python holds the stamp, so
    // the reference cannot dangle.
    placed.def("get_stamped_network", &PlacedNetwork::getStampedNetwork, nb::arg("i"), nb::rv_policy::reference_internal);
    placed.def("get_network_name", &PlacedNetwork::getNetworkName);
    placed.def("get_num_trainable_layers", &PlacedNetwork::getNumTrainableLayers);
    placed.def("resolve_parameter_reference", &PlacedNetwork::resolveParameterReference, nb::arg("parameter_reference"));
    placed.def("resolve_parameter_references", &PlacedNetwork::resolveParameterReferences, nb::arg("parameter_references"));
    placed.def("has_api_tensor", &PlacedNetwork::hasApiTensor, nb::arg("tensor"));
    placed.def("resolve_api_tensor", &PlacedNetwork::resolveApiTensor, nb::arg("tensor"));
    placed.def("resolve_api_tensors", &PlacedNetwork::resolveApiTensors, nb::arg("tensors"));
    placed.def("has_network_input", &PlacedNetwork::hasNetworkInput, nb::arg("name"));
    // Reads the names of one stamp, the first by default. StampedNetwork has a method of the same
    // name that takes no index.
    placed.def("get_network_input_names", &PlacedNetwork::getNetworkInputNames, nb::arg("stamp_index") = 0);
}

}  // namespace Kavo::PythonBindings

// kavo.Network, Network.StatusCode, the live-network registry and _infer_network_for_tensors.

#include "core/support/ArgumentCasting.h"
#include "core/support/InterruptibleWaits.h"
#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Implementation/Device/Event.h"
#include "core/physical/CudaKernelSourceRecords.h"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <mutex>

namespace Kavo::PythonBindings {

using KavoImplementation::Event;

namespace {

// Weak references to every network made from Python; a reference keeps no network alive.
std::mutex networkRegistryMutex;
// Binds Network and keeps a process-wide list of weak references, so that a free function can find
// the network its tensors belong to. Networks enter the list when Python constructs or loads them,
// and _infer_network_for_tensors later searches it. All access to the list happens under
// networkRegistryMutex, and expired entries are dropped on each registration and each search. The
// vector is allocated once and never freed, so it stays usable while other static objects are
// destroyed at exit.
std::vector<std::weak_ptr<Network>> &networkRegistry() {
    static auto *registry = new std::vector<std::weak_ptr<Network>>();
    return *registry;
}

// The caller must already hold networkRegistryMutex. This function does not lock it, because
// std::mutex is not recursive and both callers hold it at this point.
void removeExpiredNetworks() {
    std::vector<std::weak_ptr<Network>> &registry = networkRegistry();
    registry.erase(std::remove_if(registry.begin(), registry.end(), [](const std::weak_ptr<Network> &n) { return n.expired(); }),
                   registry.end());
}

constexpr const char *placeDoc = R"(
Place / compile the network for execution.

Parameters
----------
batch_size : int
inference_only : bool, default False
forced_devices : list[int], default []
    Device ids to force placement onto. Use Network.CPU for CPU.
forced_num_stamps_per_gpu : int, default 0
network_outputs_on_gpu : bool, default False
    Stamp NetworkOutput layers to GPU instead of CPU. When the producer tensor is
    already on that GPU, NetworkOutput aliases the producer instead of copying, so
    ensemble runtime can aggregate member outputs on device before one final
    materialization copy.

Returns
-------
kavo.Network.StatusCode
)";

}  // namespace

// Adds a network once and ignores a null pointer. The duplicate check matters for inference: a
// network listed twice would be counted as two candidates and reported as ambiguous.
void registerNetwork(const std::shared_ptr<Network> &network) {
    if (!network)
        return;
    std::lock_guard<std::mutex> lock(networkRegistryMutex);
    removeExpiredNetworks();
    // An entry that expired after the clean-up locks to null, which cannot equal the non-null
    // network, so it is passed over.
    for (const std::weak_ptr<Network> &entry : networkRegistry())
        if (entry.lock() == network)
            return;
    networkRegistry().push_back(network);
}

// Declared ahead because bind_network calls it partway through its registrations and the
// definition comes later.
void bindNetworkPersistence(nb::class_<Network> &network);

void bind_network(nb::module_ &kavo) {
    // The attribute dictionary holds the Python objects the network keeps alive (custom layers and
    // metrics), where the garbage collector sees them.
    nb::class_<Network> network(kavo, "Network", nb::dynamic_attr());
    setPublicModule(network, "kavo");

    // Created with the class as its scope, so Python reaches it as an attribute of Network.
    nb::enum_<Network::StatusCode> statusCode(network, "StatusCode");
    statusCode.value("success", Network::StatusCode::SUCCESS)
        .value("floating_input", Network::StatusCode::FLOATING_INPUT)
        .value("dangling_output", Network::StatusCode::DANGLING_OUTPUT)
        .value("gpu_out_of_memory", Network::StatusCode::GPU_OUT_OF_MEMORY)
        .value("duplicate_named_network_input", Network::StatusCode::DUPLICATE_NAMED_NETWORK_INPUT)
        .value("duplicate_named_network_output", Network::StatusCode::DUPLICATE_NAMED_NETWORK_OUTPUT)
        .value("deadlock_cycle", Network::StatusCode::DEADLOCK_CYCLE);
    setPublicModule(statusCode, "kavo");
    // Adds the class prefix to the qualified name, so that together with the module name it spells
    // the path where the enum is found.
    nb::setattr(statusCode, "__qualname__", nb::str("Network.StatusCode"));

    // nb::new_ binds __new__ in place of __init__, which lets the factory decide how the object is
    // allocated. It has to be owned by a shared_ptr, because the registry keeps a weak_ptr to it.
    network.def(nb::new_([](const std::string &name) {
                    auto created = std::make_shared<Network>(name);
                    registerNetwork(created);
                    return created;
                }),
                nb::arg("name"), "\nA Network that contains layers. FIXME.\n");
    network.def("get_network_name", &Network::getNetworkName);
    network.def("get_num_trainable_layers", &Network::getNumTrainableLayers);
    network.def("status_code_to_string", &Network::statusCodeToString, nb::arg("status_code"));
    network.def("get_last_graph_validation_error", &Network::getLastGraphValidationError,
                "\nReturn the detailed diagnostic from the most recent failed graph validation.\n\n"
                "Returns an empty string when no validation failure has been recorded.\n");
    network.def("get_architecture_json", &Network::getArchitectureJson);
    // The optimizer comes back as its most-derived class (the existing Python object when there is one).
    network.def("get_default_optimizer", &Network::getDefaultOptimizer);
    bindNetworkPersistence(network);
    network.def("freeze_training", &Network::freezeTraining);
    network.def("unfreeze_training", &Network::unfreezeTraining);
    network.def("reset_optimizers", &Network::resetOptimizers,
                "\nRequest fresh optimizer state for the next successfully completed training phase.\n\n"
                "Learned parameter values are preserved. Adam moments, momentum/accumulator tensors and optimizer\n"
                "runtime counters are initialized as for a newly placed network; a retried failed training attempt\n"
                "also starts fresh. The request is consumed only after a training phase completes successfully.\n");
    network.def("set_training_dropout_enabled", &Network::setTrainingDropoutEnabled, nb::arg("enabled"),
                "\nSet transient training-time dropout policy for every controllable layer in this API network.\n\n"
                "This does not change configured dropout probabilities and is not serialized. Validation and\n"
                "inference remain deterministic. The setting is copied into subsequently placed physical layers.\n");
    network.def("is_training_dropout_enabled", &Network::isTrainingDropoutEnabled);
    network.def("get_num_training_dropout_controllable_layers", &Network::getNumTrainingDropoutControllableLayers);
    network.def("get_trainable_parameter_references", &Network::getTrainableParameterReferences,
                nb::arg("training_enabled_only") = true);
    network.def(
        "place",
        [](Network &self, uint32_t batchSize, bool inferenceOnly, std::vector<int32_t> forcedDevices,
           uint32_t forcedNumStampsPerGpu, bool networkOutputsOnGpu) {
            // Required by place() as an output argument. It stays local to this call and is not
            // handed to Python.
            std::vector<Event> initDoneEvents;
            // Ctrl-C stops the compiles of custom kernels and the waits of a placement.
            return releasedWithInterruptibleWaits([&] {
                // forcedDevices is captured by reference and moved from, so this lambda is good
                // for a single call; a second one would see the emptied list.
                return self.place(batchSize, initDoneEvents, inferenceOnly, std::move(forcedDevices), forcedNumStampsPerGpu,
                                  networkOutputsOnGpu);
            });
        },
        nb::arg("batch_size"), nb::arg("inference_only") = false, nb::arg("forced_devices") = std::vector<int32_t>{},
        nb::arg("forced_num_stamps_per_gpu") = 0, nb::arg("network_outputs_on_gpu") = false, placeDoc);
}

// Adds the methods for saving, loading and the handling of kernel source and keys to the class
// that bind_network created. Loading exists in two forms, one that fills an existing instance and
// one that makes a new network.
void bindNetworkPersistence(nb::class_<Network> &network) {
    network.def("save", &Network::save, nb::arg("directory"), nb::arg("overwrite") = false);
    // Needs no registration step of its own: an instance from the constructor or from
    // _load_from_path is in the registry already.
    network.def("_load_in_place", &Network::load, nb::arg("directory"),
                nb::arg("allow_unsafe_loaded_cuda_kernel_source") = false, nb::arg("trusted_cuda_kernel_public_key") = "",
                nb::arg("trusted_cuda_kernel_source_decryption_key") = "",
                "\nLoad a saved Kavo network into this instance.\n\n"
                "CudaKernelExpression CUDA source saved by current Kavo versions is encrypted in\n"
                "the model JSON. Loading such a model requires the out-of-band Ed25519 public\n"
                "signing key and AES-256-GCM source decryption key printed when the model was\n"
                "saved. Setting ``allow_unsafe_loaded_cuda_kernel_source=True`` additionally\n"
                "allows the decrypted source to compile/run after signature verification.\n");
    network.def_static(
        "_load_from_path",
        [](const std::string &directory, const std::string &networkName, bool allow, const std::string &publicKey,
           const std::string &decryptionKey) {
            // Checked before anything is created, so an empty name fails without reading the
            // directory.
            if (networkName.empty())
                throw nb::value_error("network_name must be non-empty when loading a Kavo Network artifact");
            auto loaded = std::make_shared<Network>(networkName);
            loaded->load(directory, allow, publicKey, decryptionKey);
            // Comes after load(), so a network whose loading throws never enters the registry and
            // is destroyed with the local pointer. Without this call, tensors of a loaded network
            // could not be matched by _infer_network_for_tensors.
            registerNetwork(loaded);
            return loaded;
        },
        nb::arg("directory"), nb::arg("network_name"), nb::arg("allow_unsafe_loaded_cuda_kernel_source") = false,
        nb::arg("trusted_cuda_kernel_public_key") = "", nb::arg("trusted_cuda_kernel_source_decryption_key") = "",
        "\nLoad and return a saved Kavo network with the explicit archive/network name.\n");
    network.def("has_cuda_kernel_expressions", &Network::hasCudaKernelExpressions);
    // Converts the records one at a time into Python dictionaries, so the record type itself needs
    // no binding. The list is empty when there are no records.
    network.def("cuda_kernel_source_info", [](const Network &self) {
        nb::list records;
        for (const KavoImplementation::CudaKernelSourceRecord &record : self.cudaKernelSourceInfo())
            records.append(cudaKernelSourceRecordToDict(record));
        return records;
    });
    network.def("cuda_kernel_sources", &Network::cudaKernelSources);
    network.def("cuda_kernel_source_info_json", &Network::cudaKernelSourceInfoJsonString);
    network.def("capture_cuda_kernel_save_keys_to_file", &Network::captureCudaKernelSaveKeysToFile, nb::arg("path"),
                nb::arg("overwrite") = false,
                "\nConfigure a required out-of-band key capture file for models containing\n"
                "CudaKernelExpression CUDA source. Training placement refuses to proceed for\n"
                "such networks until this is configured. The file is created immediately with a\n"
                "pending marker and overwritten with the final save-time keys when save() runs.\n");
    network.def("clear_cuda_kernel_save_key_capture", &Network::clearCudaKernelSaveKeyCapture);
    network.def("cuda_kernel_save_key_capture_configured", &Network::isCudaKernelSaveKeyCaptureConfigured);
    network.def("cuda_kernel_signing_public_keys", &Network::cudaKernelSigningPublicKeys);
    network.def("cuda_kernel_out_of_band_keys",
                [](const Network &self) { return cudaKernelTrustedKeysToList(self.cudaKernelOutOfBandKeys()); });
}

// Finds the one live network that holds every operand. The operands are converted first, then the
// registry is searched under its lock, and the number of matches decides the outcome: none or
// several raise ValueError, exactly one is returned.
void bind_infer_network_for_tensors(nb::module_ &kavo) {
    // The lambda takes a bare handle, which would show as a plain object in the generated
    // signature, so the signature is written out by hand.
    kavo.def(
        "_infer_network_for_tensors",
        [](nb::handle tensorsObject) -> std::shared_ptr<Network> {
            nb::object sequence = castSequenceArgument(tensorsObject, "_infer_network_for_tensors() argument 'tensors'",
                                                       "sequence[kavo.Tensor]");
            std::vector<Tensor> tensors;
            // PySequence_Size returns -1 with a Python exception pending, and nb::python_error
            // picks that exception up and passes it on.
            Py_ssize_t size = PySequence_Size(sequence.ptr());
            if (size < 0)
                throw nb::python_error();
            tensors.reserve(static_cast<size_t>(size));
            for (Py_ssize_t i = 0; i < size; ++i) {
                // PySequence_GetItem returns a new reference, so steal takes it over without
                // raising the count. A null result means a pending Python error, for example an
                // IndexError when the sequence became shorter during the loop.
                nb::object item = nb::steal(PySequence_GetItem(sequence.ptr(), i));
                if (!item.is_valid())
                    throw nb::python_error();
                // The index is part of the label, so a wrong third operand is reported as
                // 'tensors'[2].
                tensors.push_back(castTensorArgument(
                    item, "_infer_network_for_tensors() argument 'tensors'[" + std::to_string(i) + "]", "kavo.Tensor"));
            }
            // An empty list has to stop here: the containment test below would hold for every
            // network, as there would be no tensor to fail it.
            if (tensors.empty())
                throw nb::value_error("kavo.einsum() requires at least one operand.");

            // Holds strong references, so the networks found stay alive after the registry lock is
            // released and until the function returns.
            std::vector<std::shared_ptr<Network>> candidates;
            {
                // Taken after all operands are converted. Reading a sequence can run Python code,
                // and if that code created a network, registerNetwork would wait for a mutex this
                // thread already held.
                std::lock_guard<std::mutex> lock(networkRegistryMutex);
                removeExpiredNetworks();
                for (const std::weak_ptr<Network> &entry : networkRegistry()) {
                    // The clean-up above does not make this check needless, because another thread
                    // can drop the last reference to a network between the two steps.
                    std::shared_ptr<Network> candidate = entry.lock();
                    if (!candidate)
                        continue;
                    bool containsAll = true;
                    // The initialization test comes first, so the id of an uninitialized tensor is
                    // not read. Such a tensor matches no network, and the search ends in the error
                    // for no candidates. One missing operand is enough to reject a network.
                    for (const Tensor &tensor : tensors)
                        if (!tensor.isInitialized() || !candidate->hasApiTensorByOriginalId(tensor.getOriginalId())) {
                            containsAll = false;
                            break;
                        }
                    // The pointer is moved because the loop has no further use for it, which
                    // avoids a second reference count change.
                    if (containsAll)
                        candidates.push_back(std::move(candidate));
                }
            }
            if (candidates.empty())
                throw nb::value_error(
                    "kavo.einsum() could not infer a Network containing every operand; pass network=... explicitly or "
                    "ensure all operands belong to the same Python-created Network.");
            // Several networks can contain the same original ids. Picking the first would make the
            // result depend on registration order, so the caller is asked to name the network.
            if (candidates.size() > 1)
                throw nb::value_error(
                    "kavo.einsum() found more than one live Network containing every operand; pass network=... "
                    "explicitly to disambiguate.");
            return candidates[0];
        },
        nb::arg("tensors"), nb::sig("def _infer_network_for_tensors(tensors: list[kavo.Tensor]) -> kavo.Network"));
}

}  // namespace Kavo::PythonBindings

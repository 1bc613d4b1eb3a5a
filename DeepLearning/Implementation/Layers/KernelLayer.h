#pragma once

// KernelLayer: a physical layer whose forward and backward are host kernels given as functions.
// It serves the layers whose work is driven by data-dependent structure (ragged row partitions,
// row-local indices, masks) and so has no expression form: the API layer's stamp() describes the
// connections and hands over the kernels:
//
//   KernelLayer::Definition definition;
//   definition.layerType = "RaggedRowLengths";
//   definition.differentiableInputs = {false};        // input connection i; false: no error flows there
//   definition.numOutputs = 1;
//   definition.outputDescriptors = [](const std::vector<TensorDescriptor> &inputs) { ... };
//   definition.forward = [](const KernelLayer::Arguments &arguments) { ... };
//   return std::make_shared<KernelLayer>(std::move(definition));
//
// The kernels run on the layer's stream, in stream order, with every input present; a kernel
// that throws fails the stream (reported by its next synchronize). Outputs that no consumer
// takes still get a tensor of their own, so kernels always see every output.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"

namespace KavoImplementation {

class KernelLayer : public MultiConnectionLayer {
   public:
    struct Arguments {
        std::vector<Tensor> inputs;   // by input connection
        std::vector<Tensor> outputs;  // by output connection: written by forward, read by backward
        // Backward only: the error arriving for each output (absent: none arrives, read as zero),
        // and the error to write for each input (absent: nobody wants it).
        std::vector<std::optional<Tensor>> outputErrors;
        std::vector<std::optional<Tensor>> inputErrors;
    };

    struct Definition {
        std::string layerType;
        std::vector<bool> differentiableInputs;
        uint32_t numOutputs = 1;
        // The physical output descriptors from the physical input descriptors (batch dimension
        // included); may throw std::invalid_argument when the inputs cannot go together.
        std::function<std::vector<TensorDescriptor>(const std::vector<TensorDescriptor> &inputs)> outputDescriptors;
        std::function<void(const Arguments &)> forward;
        // Absent for layers through which no error flows.
        std::function<void(const Arguments &)> backward;
    };

    explicit KernelLayer(Definition definition);

    std::string getLayerType() const override { return _definition.layerType; }

   protected:
    std::optional<Tensor> createFeatureOutputTensor(uint32_t outputConnection) override;
    std::optional<Tensor> createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) override;
    void compileImpl() override;
    void computeForward(bool validationPass, uint32_t batchSize) override;
    void computeBackward(uint32_t batchSize) override;

   private:
    const std::vector<TensorDescriptor> &outputDescriptors();
    Arguments forwardArguments() const;

    Definition _definition;
    std::optional<std::vector<TensorDescriptor>> _outputDescriptors;
    // Output tensors of connections whose consumer takes none (kept for the kernels).
    std::vector<std::optional<Tensor>> _ownOutputs;
};

// Floating storage types, through which errors flow.
bool isFloatingStorageType(DataType dataType);

}  // namespace KavoImplementation

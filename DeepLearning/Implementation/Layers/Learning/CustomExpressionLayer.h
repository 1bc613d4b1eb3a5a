#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeepLearning/Implementation/Expression/DynamicExpression.h"
#include "DeepLearning/Implementation/Layers/DynamicExpressionSupport.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"

namespace KavoImplementation {

class CustomExpressionPlans;

// The physical custom layer: a dynamic expression prepared on the stamp's tensors, one prepared
// record per interface, and the backward equations reverse-mode differentiation derives from it.
//
// Connections are interface-major: the inputs of interface k in name order (a ragged interface
// then adds its offsets), and its outputs in name order.
//
// The expression is prepared when the layer is compiled, on the thread that places the network
// (a Python builder takes the interpreter lock itself). Training passes read parameters through
// their training views; when an optimizer gives them views of their own, the expression is
// prepared a second time for training, at the first training pass.
//
// Ragged layers run over the whole packed capacity. So that nothing beyond the rows' values
// counts, the layer gives the expression copies of its ragged inputs whose unused tail is zero,
// zeroes the tail of its outputs, and does the same for the errors it receives and sends.
class CustomExpressionLayer : public TrainableLayer {
   public:
    struct Settings {
        // "CustomLayer layer 7", for messages.
        std::string owner;
        // The layer's own copy (preparing records the definition its builds carry).
        std::shared_ptr<DynamicExpression> expression;
        std::vector<std::string> inputNames;
        std::vector<std::string> outputNames;
        uint32_t numInterfaces = 1;
        bool ragged = false;
        std::optional<std::string> batchValidityInputName;
        bool requiresFullBatch = false;
        // [interface][output]: per example for dense layers, the whole packed values for ragged ones.
        std::vector<std::vector<TensorShape>> outputShapes;
        // Initializer fans the expression implies for its parameters (declared fans win).
        std::map<std::string, std::pair<uint64_t, uint64_t>> parameterFans;
    };

    CustomExpressionLayer(Settings settings,
                          const ParameterDeclarations &parameters,
                          TrainableLayerSettings trainableSettings);
    ~CustomExpressionLayer() override;

    std::string getLayerType() const override { return "CustomLayer"; }
    // Without parameters to learn, the layer needs errors only to pass them on.
    bool lacksErrorOutput() const override;

   protected:
    std::optional<Tensor> createFeatureOutputTensor(uint32_t outputConnection) override;
    std::optional<Tensor> createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) override;
    PhysicalParameter::StorageContext makeStorageContext() const override;
    std::pair<uint64_t, uint64_t> getInitializerFans(const PhysicalParameter &parameter) const override;
    void compileTrainable() override;
    void computeForward(bool validationPass, uint32_t batchSize) override;
    void backPropagate(uint32_t batchSize, bool computeGradients) override;

   private:
    uint32_t inputsPerInterface() const;
    uint32_t inputConnection(uint32_t interface, uint32_t input) const { return interface * inputsPerInterface() + input; }
    uint32_t outputConnection(uint32_t interface, uint32_t output) const;
    uint64_t physicalBatchSize() const;
    // The tensors the expression of one interface is prepared with.
    NamedTensors expressionInputs(uint32_t interface, bool training) const;
    void prepareForward(bool training);
    void runBackward(uint32_t interface, const std::vector<std::string> &wrt, bool accumulate);

    Settings _settings;
    std::unique_ptr<CustomExpressionPlans> _plans;
};

}  // namespace KavoImplementation

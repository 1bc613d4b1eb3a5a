// Rebuilding losses from a saved network description, through their builders.

#include <stdexcept>

#include "DeepLearning/Api/Layers/Loss/BinaryCrossEntropy.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"
#include "DeepLearning/Api/Layers/Loss/LossShaper.h"
#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {
namespace {

// Maps the saved name back to its shape by comparing with lossShapeName, so reading and writing
// use the same spellings. A value that is not a string fails in the json conversion, before the
// search starts.
Loss::LossShape lossShapeField(const nlohmann::json &layer) {
    const std::string name = requiredField(layer, "loss_shape").get<std::string>();
    for (Loss::LossShape shape : {Loss::LossShape::NONE, Loss::LossShape::BATCH, Loss::LossShape::PER_EXAMPLE,
                                  Loss::LossShape::PER_OUTPUT, Loss::LossShape::RAW})
        if (Loss::lossShapeName(shape) == name)
            return shape;
    throw std::runtime_error("Saved network architecture: unknown loss shape \"" + name + "\".");
}

// Applies the settings the three loaders below have in common; each loader adds its own parameters
// afterwards and then builds.
template <class Builder>
void setCommon(Builder &builder, const nlohmann::json &layer, ArchitectureLoader &loader) {
    builder.network(loader.network());
    builder.predictions(loader.tensor(requiredField(layer, "predictions")));
    builder.labels(loader.tensor(requiredField(layer, "labels")));
    builder.lossDataType(dataTypeField(layer, "loss_data_type"));
    const nlohmann::json &weight = requiredField(layer, "loss_weight");
    // Null is how a loss without a weight is saved. Passing 1 restores that state, as
    // normalizeLossWeight turns 1 back into no weight.
    builder.lossWeight(weight.is_null() ? 1.0f : weight.get<float>());
    // No default case is needed: lossShapeField returns one of these five shapes or throws.
    switch (lossShapeField(layer)) {
        case Loss::LossShape::NONE: builder.reportsNoLoss(); break;
        case Loss::LossShape::BATCH: builder.reportsBatchLoss(); break;
        case Loss::LossShape::PER_EXAMPLE: builder.reportsPerExampleLoss(); break;
        case Loss::LossShape::PER_OUTPUT: builder.reportsPerOutputLoss(); break;
        case Loss::LossShape::RAW: builder.reportsRawLoss(); break;
    }
}

// The rebuilt loss made its raw loss and its report: they stand for the saved ones.
void bindLoss(const Loss &loss, const nlohmann::json &layer, ArchitectureLoader &loader) {
    // The raw loss is required because a built loss has one whatever its reported shape. The
    // report is optional: a loss saved with NONE has no "loss" entry, and getLoss would throw for
    // it.
    loader.bind(requiredField(layer, "raw_loss"), loss.getRawLoss());
    if (layer.contains("loss"))
        loader.bind(layer.at("loss"), loss.getLoss());
}

// The variable exists for its initializer, which registers the loaders during static
// initialization, so they are in place without an explicit call.
const bool lossLoadersRegistered = [] {
    ArchitectureLoader::registerLayerLoader("binary_cross_entropy", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        BinaryCrossEntropy::Builder builder;
        setCommon(builder, layer, loader);
        bindLoss(builder.build(), layer, loader);
    });
    ArchitectureLoader::registerLayerLoader("categorical_cross_entropy", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        CategoricalCrossEntropy::Builder builder;
        setCommon(builder, layer, loader);
        CategoricalCrossEntropy loss;
        // The label type is passed explicitly, and there is no class count to give. The loss is
        // filled in place, so bindLoss must come after this call, once the raw loss exists.
        builder.populateAndAdd(loss, Loss::LabelType::ONE_HOT, std::nullopt);
        bindLoss(loss, layer, loader);
    });
    ArchitectureLoader::registerLayerLoader(
        "sparse_categorical_cross_entropy", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
            SparseCategoricalCrossEntropy::Builder builder;
            setCommon(builder, layer, loader);
            builder.numClasses(typedField<uint32_t>(layer, "num_classes"));
            // The field must be present, but null means that no class index is ignored. The
            // builder's setter is then left uncalled, which keeps "none" distinct from index 0.
            const nlohmann::json &ignoreIndex = requiredField(layer, "ignore_index");
            if (!ignoreIndex.is_null())
                builder.ignoreIndex(typedField<uint32_t>(layer, "ignore_index"));
            // Unlike ignore_index, the mask may be missing altogether, and the loss is then
            // rebuilt without one.
            if (layer.contains("mask"))
                builder.mask(loader.tensor(layer.at("mask")));
            SparseCategoricalCrossEntropy loss;
            // Labels here are class indices, so the class count set above is handed over with
            // them.
            builder.populateAndAdd(loss, Loss::LabelType::INDEX, builder.getNumClasses());
            bindLoss(loss, layer, loader);
        });
    return true;
}();

}  // namespace
}  // namespace Kavo

// kavo.layers.Embedding: the sparse-gradient lookup table of token ids.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerInputs.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Learning/Embedding.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"

#include <nanobind/stl/shared_ptr.h>

namespace Kavo::PythonBindings {

namespace {

// Exposes the Embedding layer to Python as a trainable layer class. bind_embedding registers the
// class, its constructor and its accessors, while construct turns the Python arguments into
// builder calls and places the finished layer in the memory nanobind reserved for it. Optional
// arguments given as None make no builder call, so the builder's own defaults stay in force.
// Reading the output back depends on whether the layer was fed a dense or a ragged tensor.
constexpr const char *embeddingDoc = R"(
Sparse-gradient embedding lookup layer.

Maps an integer ``kavo.Tensor`` or ``kavo.RaggedTensor`` of token ids to a floating output whose
last dimension is ``embedding_dim``: the output shape is the index shape with ``embedding_dim``
appended. Ragged inputs keep their exact row partition, and their inactive packed index capacity is
never read. The layer has no dense table gradients: training uses sparse row updates; the first
backend supports plain SGD for fp32 tables, and forward lookup supports fp16, bf16 and fp32.

Parameters
----------
network : kavo.Network
    The network the layer is added to.
feature_input : kavo.Tensor or kavo.RaggedTensor
    Integer token ids.
vocabulary_size : int
    The number of rows of the table.
embedding_dim : int
    The length of each row.
weights_data_type : kavo.DataType, optional
    The table's data type (fp32 when omitted; fp16 and bf16 are accepted).
padding_index : int, optional
    A token id whose row reads as zeros and never learns.
sparse_gradients : bool, default True
    Update only the rows a batch names; False trains the table with dense gradients.
weights_initializer : kavo.initializers.Initializer, optional
    Defaults to Glorot.
weights_optimizer : kavo.optimizers.Optimizer, optional
    The optimizer of the table; without one the network's default optimizer updates it.
)";

void construct(Embedding *self, Network &network, nb::handle featureInput, uint64_t vocabularySize, uint64_t embeddingDim,
               nb::handle weightsDataType, nb::handle paddingIndex, bool sparseGradients, std::shared_ptr<Initializer> weightsInitializer,
               std::shared_ptr<Optimizer> weightsOptimizer) {
    Embedding::Builder builder;
    builder.network(network);
    setFeatureInput(builder, sortFeatureInput(featureInput, "Embedding"));
    builder.vocabularySize(vocabularySize);
    builder.embeddingDimension(embeddingDim).sparseGradients(sparseGradients);
    // The argument comes in as an untyped handle so that the casting helper can be told the layer,
    // the argument name and the accepted types for its error message.
    if (!weightsDataType.is_none())
        builder.weightsDataType(castDataTypeArgument(weightsDataType, "Embedding", "weights_data_type", "kavo.DataType or None"));
    // Compared with None, not tested for truth, because 0 is a valid token id: padding_index=0
    // names row 0, while None names no row.
    if (!paddingIndex.is_none())
        builder.paddingIndex(castUnsignedArgument(paddingIndex, "Embedding", "padding_index", "int or None"));
    if (weightsInitializer)
        builder.weightsInitializer(weightsInitializer);
    if (weightsOptimizer)
        builder.weightsOptimizer(weightsOptimizer);
    // nanobind passes __init__ raw storage, so the layer has to be created with placement new;
    // assigning to *self would act on an object that does not exist yet. An exception from any
    // earlier step, or from build() itself, leaves no layer constructed.
    new (self) Embedding(builder.build());
}

}  // namespace

void bind_embedding(nb::module_ &layers) {
    nb::class_<Embedding, TrainableLayer> cls(layers, "Embedding");
    setPublicModule(cls, "kavo.layers");
    bindLayerCopyHooks(cls);
    // The .none() marks let None through to construct, where the shared_ptr arguments receive it
    // as a null pointer and the handles as a Python None.
    cls.def("__init__", &construct, nb::arg("network"), nb::arg("feature_input"), nb::arg("vocabulary_size"), nb::arg("embedding_dim"),
            nb::arg("weights_data_type").none() = nb::none(), nb::arg("padding_index").none() = nb::none(),
            nb::arg("sparse_gradients") = true, nb::arg("weights_initializer").none() = nb::none(),
            nb::arg("weights_optimizer").none() = nb::none());
    cls.def(
        "get_feature_output",
        [](const Embedding &self) -> nb::object {
            if (self.getRaggedFeatureInputs().empty())
                return nb::cast(self.getFeatureOutput().value());
            // Calling front() on an empty vector is undefined behaviour, so a ragged layer without
            // outputs throws here, with the same exception type that value() raises on the dense
            // path.
            if (self.getRaggedFeatureOutputs().empty())
                throw std::bad_optional_access();
            return nb::cast(self.getRaggedFeatureOutputs().front());
        },
        "Return the output tensor produced by this layer.");
    // These are read-only properties, read without parentheses, whereas get_feature_output is a
    // method call.
    cls.def_prop_ro("vocabulary_size", &Embedding::getVocabularySize);
    cls.def_prop_ro("embedding_dim", &Embedding::getEmbeddingDimension);
    cls.def_prop_ro("weights_data_type", &Embedding::getWeightsDataType);
    cls.def_prop_ro("padding_index", [](const Embedding &self) { return optionalUInt64ToPython(self.getPaddingIndex()); });
    cls.def_prop_ro("sparse_gradients", &Embedding::getSparseGradients);
    cls.def_prop_ro("use_ragged", &Embedding::isRagged);
    cls.doc() = embeddingDoc;
}

}  // namespace Kavo::PythonBindings

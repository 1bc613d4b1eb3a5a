#include "DeepLearning/Implementation/Layers/Learning/EmbeddingLayer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "DeepLearning/Implementation/Kernels/Elementwise/ElementAccess.h"
#include "DeepLearning/Implementation/Kernels/Ragged/RaggedKernels.h"
#include "Utilities/Common/ThreadPool.h"

namespace KavoImplementation {

namespace {

// The id at `position`, refused unless it names a row of the table (or is the padding index).
uint64_t tokenId(const Tensor &ids, uint64_t position, uint64_t vocabularySize, const std::optional<uint64_t> &paddingIndex) {
    const void *base = ids.getMemPtr<void>();
    int64_t signedId = 0;
    uint64_t id = 0;
    bool negative = false;
    switch (ids.getDataType()) {
        case DataType::INT8: signedId = static_cast<const int8_t *>(base)[position]; negative = signedId < 0; id = signedId; break;
        case DataType::INT16: signedId = static_cast<const int16_t *>(base)[position]; negative = signedId < 0; id = signedId; break;
        case DataType::INT32: signedId = static_cast<const int32_t *>(base)[position]; negative = signedId < 0; id = signedId; break;
        case DataType::INT64: signedId = static_cast<const int64_t *>(base)[position]; negative = signedId < 0; id = signedId; break;
        case DataType::UINT8: id = static_cast<const uint8_t *>(base)[position]; break;
        case DataType::UINT16: id = static_cast<const uint16_t *>(base)[position]; break;
        case DataType::UINT32: id = static_cast<const uint32_t *>(base)[position]; break;
        case DataType::UINT64: id = static_cast<const uint64_t *>(base)[position]; break;
        default: throw std::invalid_argument("Embedding: token ids must be integers.");
    }
    if (negative)
        throw std::invalid_argument("Embedding: token id " + std::to_string(signedId) + " at position " + std::to_string(position) +
                                    " is negative.");
    if (id >= vocabularySize && !(paddingIndex.has_value() && id == paddingIndex.value()))
        throw std::invalid_argument("Embedding: token id " + std::to_string(id) + " at position " + std::to_string(position) +
                                    " is outside the vocabulary of " + std::to_string(vocabularySize) + " rows.");
    return id;
}

void zeroBytes(const Tensor &tensor, uint64_t firstByte) {
    const uint64_t total = tensor.getArraySizeInBytes();
    if (firstByte < total)
        std::memset(tensor.getMemPtr<char>() + firstByte, 0, total - firstByte);
}

}  // namespace

EmbeddingLayer::EmbeddingLayer(Settings settings, const ParameterDeclarations &parameters,
                               TrainableLayerSettings trainableSettings)
    : TrainableLayer(settings.ragged ? 2 * settings.numConnections : settings.numConnections, settings.numConnections, parameters,
                     std::move(trainableSettings)),
      _settings(std::move(settings)),
      _pass(std::make_shared<PassState>()) {
    if (_settings.sparseGradients)
        getParameter("weights")->useSparseRowUpdates();
    _pass->positions.assign(_settings.numConnections, 0);
}

std::optional<Tensor> EmbeddingLayer::createFeatureOutputTensor(uint32_t outputConnection) {
    const std::optional<Tensor> &ids = _inputs.at(outputConnection).featureInput;
    KAVO_CHECK_TEXT(ids.has_value(), "featureInput.has_value()");
    std::vector<uint64_t> dimensions = ids->getDimensions();
    dimensions.push_back(_settings.embeddingDimension);
    return Tensor(ids->getPlacement(), TensorDescriptor(getParameter("weights")->getDeclaration().getDataType(), dimensions));
}

std::optional<Tensor> EmbeddingLayer::createErrorOutputTensor(uint32_t, bool) { return std::nullopt; }

void EmbeddingLayer::compileTrainable() {
    for (uint32_t c = 0; c < _settings.numConnections; ++c) {
        KAVO_CHECK_TEXT(_inputs[c].featureInput.has_value(), "featureInput.has_value()");
        if (!_outputs[c].featureOutput.has_value())
            _outputs[c].featureOutput = createFeatureOutputTensor(c);
    }
}

void EmbeddingLayer::computeForward(bool validationPass, uint32_t batchSize) {
    const bool training = !validationPass && !isInferenceOnly();
    const Tensor table = training ? getParameter("weights")->getTrainingView() : getParameter("weights")->getStorage();
    for (uint32_t c = 0; c < _settings.numConnections; ++c) {
        const Tensor ids = _inputs[c].featureInput.value(), output = _outputs[c].featureOutput.value();
        std::optional<Tensor> offsets;
        if (_settings.ragged)
            offsets = _inputs[_settings.numConnections + c].featureInput;
        const Settings settings = _settings;
        std::shared_ptr<PassState> pass = _pass;
        _stream.enqueue([=]() {
            const uint64_t rows = ids.getDimensions()[0];
            const uint64_t idsPerRow = rows == 0 ? 0 : ids.getTotalNumElements() / rows;
            uint64_t activeRows = std::min<uint64_t>(batchSize, rows);
            if (offsets.has_value())
                activeRows = readRowOffsets(offsets.value(), rows, "Embedding", settings.maxValuesPerRow).back();
            const uint64_t positions = activeRows * idsPerRow;
            const uint64_t rowBytes = TensorDescriptor::getArraySizeInBytes(settings.embeddingDimension, table.getDataType());
            // Every id is checked before any row is copied.
            std::vector<uint64_t> chosen(positions);
            for (uint64_t i = 0; i < positions; ++i)
                chosen[i] = tokenId(ids, i, settings.vocabularySize, settings.paddingIndex);
            const char *source = table.getMemPtr<char>();
            char *destination = output.getMemPtr<char>();
            parallelFor(0, positions, 256, [&](uint64_t begin, uint64_t end) {
                for (uint64_t i = begin; i < end; ++i) {
                    if (settings.paddingIndex.has_value() && chosen[i] == settings.paddingIndex.value())
                        std::memset(destination + i * rowBytes, 0, rowBytes);
                    else
                        std::memcpy(destination + i * rowBytes, source + chosen[i] * rowBytes, rowBytes);
                }
            });
            zeroBytes(output, positions * rowBytes);
            pass->positions[c] = positions;
        });
    }
    _lastTraining = training;
}

void EmbeddingLayer::backPropagate(uint32_t batchSize, bool computeGradients) {
    const std::shared_ptr<PhysicalParameter> weights = getParameter("weights");
    if (!computeGradients || !needsGradient(*weights))
        return;
    std::vector<Tensor> ids, errors;
    for (uint32_t c = 0; c < _settings.numConnections; ++c)
        if (_outputs[c].errorInput.has_value()) {
            ids.push_back(_inputs[c].featureInput.value());
            errors.push_back(_outputs[c].errorInput.value());
        }
    std::vector<uint32_t> connections;
    for (uint32_t c = 0; c < _settings.numConnections; ++c)
        if (_outputs[c].errorInput.has_value())
            connections.push_back(c);
    const Tensor gradient = weights->getGradient().value();
    const std::shared_ptr<PhysicalParameter::SparseRowGradient> sparse = weights->getSparseRowGradient();
    const Settings settings = _settings;
    std::shared_ptr<PassState> pass = _pass;
    _stream.enqueue([=]() {
        const uint64_t D = settings.embeddingDimension;
        // Row gradients per distinct id, summed over every token (and connection) that named it.
        std::map<uint64_t, std::vector<float>> rows;
        for (size_t k = 0; k < connections.size(); ++k) {
            const void *error = errors[k].getMemPtr<void>();
            const DataType errorType = errors[k].getDataType();
            for (uint64_t i = 0; i < pass->positions[connections[k]]; ++i) {
                const uint64_t id = tokenId(ids[k], i, settings.vocabularySize, settings.paddingIndex);
                if (settings.paddingIndex.has_value() && id == settings.paddingIndex.value())
                    continue;
                std::vector<float> &row = rows[id];
                row.resize(D, 0.0f);
                for (uint64_t d = 0; d < D; ++d)
                    row[d] += loadElement<float>(error, errorType, i * D + d);
            }
        }
        void *dense = gradient.getMemPtr<void>();
        const DataType gradientType = gradient.getDataType();
        const uint64_t rowBytes = TensorDescriptor::getArraySizeInBytes(D, gradientType);
        if (sparse) {
            // The dense mirror: clear the rows of the previous pass, then write this pass's.
            for (uint64_t row : pass->previousRows)
                std::memset(static_cast<char *>(dense) + row * rowBytes, 0, rowBytes);
            sparse->rows.clear();
            sparse->gradients = Tensor(gradient.getPlacement(), TensorDescriptor(DataType::FP32, {std::max<uint64_t>(rows.size(), 1), D}));
            float *compact = sparse->gradients.getMemPtr<float>();
            uint64_t r = 0;
            for (const auto &[id, values] : rows) {
                sparse->rows.push_back(id);
                std::copy(values.begin(), values.end(), compact + r * D);
                for (uint64_t d = 0; d < D; ++d)
                    storeElement<float>(dense, gradientType, id * D + d, values[d]);
                ++r;
            }
            pass->previousRows = sparse->rows;
            if (rows.empty())
                sparse->gradients = Tensor();
        } else {
            std::memset(dense, 0, gradient.getArraySizeInBytes());
            for (const auto &[id, values] : rows)
                for (uint64_t d = 0; d < D; ++d)
                    storeElement<float>(dense, gradientType, id * D + d, values[d]);
        }
    });
}

}  // namespace KavoImplementation

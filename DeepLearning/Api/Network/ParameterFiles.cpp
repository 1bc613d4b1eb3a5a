#include "DeepLearning/Api/Network/ParameterFiles.h"

#include <cstring>
#include <stdexcept>

#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Expression/ExpressionNode.h"

namespace Kavo {

using KavoImplementation::Tensor;
using KavoImplementation::TensorDescriptor;
using KavoImplementation::TensorPlacement;

nlohmann::json writeTensorFile(AtomicDirectoryWriter &writer, const std::string &fileName, const Tensor &tensor) {
    const TensorPlacement cpu(TensorPlacement::MemDevices::CPU, 0);
    Tensor host = tensor;
    if (tensor.getPlacement() != cpu) {
        host = tensor.clone(cpu);
        Stream stream(cpu);
        host.copyFromAsync(tensor, stream);
        stream.synchronize();
    }
    const std::string bytes(host.getMemPtr<char>(), host.getArraySizeInBytes());
    writer.writeFile(fileName, bytes);
    return {{"file", fileName},
            {"data_type", TensorDescriptor::getElementTypeName(host.getDataType())},
            {"dimensions", host.getDimensions()},
            {"sha256", Sha256::hexDigestOf(bytes.data(), bytes.size())}};
}

Tensor readTensorFile(const DirectoryHandle &directory, const nlohmann::json &description) {
    auto fail = [&](const std::string &why) -> Tensor {
        throw std::runtime_error("Saved network in " + directory.path().string() + ": " + why);
    };
    if (!description.is_object() || !description.contains("file") || !description.at("file").is_string() ||
        !description.contains("data_type") || !description.at("data_type").is_string() ||
        !description.contains("dimensions") || !description.at("dimensions").is_array() ||
        !description.contains("sha256") || !description.at("sha256").is_string())
        return fail("a tensor file description is incomplete: " + description.dump());
    const std::string fileName = description.at("file").get<std::string>();
    if (!isPlainFileName(fileName))
        return fail("the tensor file name \"" + fileName + "\" is not a plain file name inside the directory.");
    std::optional<KavoImplementation::DataType> dataType =
        KavoImplementation::dataTypeFromName(description.at("data_type").get<std::string>());
    if (!dataType.has_value() || !KavoImplementation::isStorageDataType(dataType.value()))
        return fail("tensor file " + fileName + " has no storage data type.");
    std::vector<uint64_t> dimensions;
    for (const nlohmann::json &dimension : description.at("dimensions")) {
        if (!dimension.is_number_unsigned() || dimension.get<uint64_t>() == 0)
            return fail("tensor file " + fileName + " has an invalid dimension " + dimension.dump() + ".");
        dimensions.push_back(dimension.get<uint64_t>());
    }
    if (dimensions.empty())
        return fail("tensor file " + fileName + " has no dimensions.");

    MappedFile file(directory, fileName);
    Tensor tensor(TensorPlacement(TensorPlacement::MemDevices::CPU, 0), TensorDescriptor(dataType.value(), dimensions));
    if (file.size() != tensor.getArraySizeInBytes())
        return fail("tensor file " + fileName + " holds " + std::to_string(file.size()) + " bytes, but its description needs " +
                    std::to_string(tensor.getArraySizeInBytes()) + ".");
    if (file.sha256() != description.at("sha256").get<std::string>())
        return fail("tensor file " + fileName + " does not match its checksum.");
    std::memcpy(tensor.getMemPtr<void>(), file.data(), file.size());
    return tensor;
}

}  // namespace Kavo

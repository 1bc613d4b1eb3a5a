#pragma once

// Tensors of a saved network (parameter values, optimizer states) as binary files beside its
// model.json, each described by {"file", "data_type", "dimensions", "sha256"}. File names are made
// from indices, never from user names; a loaded description names a plain file inside the
// directory, of the exact size and checksum, or the load fails.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Files/AtomicDirectory.h"
#include "Utilities/Files/DirectoryFiles.h"

namespace Kavo {

// Copies the tensor to the host (after the work queued on `stream`), writes it and describes it.
nlohmann::json writeTensorFile(KavoImplementation::AtomicDirectoryWriter &writer, const std::string &fileName,
                               const KavoImplementation::Tensor &tensor);

// A CPU tensor holding the described file's contents.
KavoImplementation::Tensor readTensorFile(const KavoImplementation::DirectoryHandle &directory, const nlohmann::json &description);

}  // namespace Kavo

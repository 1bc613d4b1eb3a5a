/*
 * Stores a single tensor as a file of raw element bytes and reads it back, with a JSON description
 * carrying what the bytes alone cannot tell: file name, element type, dimensions and SHA-256.
 * Writing brings the tensor to the CPU, hands its bytes to the directory writer and returns the
 * description for the caller to keep. Reading treats that description as untrusted input and goes
 * from cheap checks to costly ones: fields, name, type and dimensions first, then the file's size,
 * and only then allocation, reading and the digest. A check that fails in the reader throws
 * std::runtime_error naming the directory.
 */
#include "DeepLearning/Api/Network/ParameterFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Expression/ExpressionNode.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {

using KavoImplementation::AtomicDirectoryWriter;
using KavoImplementation::DirectoryHandle;
using KavoImplementation::Sha256;
using KavoImplementation::Stream;
using KavoImplementation::Tensor;
using KavoImplementation::TensorDescriptor;
using KavoImplementation::TensorPlacement;
using KavoImplementation::isPlainFileName;
using KavoImplementation::multiplyChecked;
using KavoImplementation::openRegularFileForReading;

nlohmann::json writeTensorFile(AtomicDirectoryWriter &writer, const std::string &fileName, const Tensor &tensor) {
    const TensorPlacement cpu(TensorPlacement::MemDevices::CPU, 0);
    Tensor host = tensor;
    // A tensor already on CPU device 0 is used as it is; any other placement goes through a host
    // copy.
    if (tensor.getPlacement() != cpu) {
        host = tensor.clone(cpu);
        Stream stream(cpu);
        host.copyFromAsync(tensor, stream);
        // The copy is asynchronous, so the bytes below may be taken only after this wait.
        stream.synchronize();
    }
    // One byte string feeds both the file and the digest, so the two cannot describe different
    // contents. The explicit length keeps zero bytes inside the data.
    const std::string bytes(host.getMemPtr<char>(), host.getArraySizeInBytes());
    writer.writeFile(fileName, bytes);
    return {{"file", fileName},
            {"data_type", TensorDescriptor::getElementTypeName(host.getDataType())},
            {"dimensions", host.getDimensions()},
            {"sha256", Sha256::hexDigestOf(bytes.data(), bytes.size())}};
}

Tensor readTensorFile(const DirectoryHandle &directory, const nlohmann::json &description) {
    // It only throws; the Tensor return type lets callers write "return fail(...)".
    auto fail = [&](const std::string &why) -> Tensor {
        throw std::runtime_error("Saved network in " + directory.path().string() + ": " + why);
    };
    // Each field is tested for presence before at() and for its type before any get() below, so a
    // malformed description ends in this message and not in a JSON exception.
    if (!description.is_object() || !description.contains("file") || !description.at("file").is_string() ||
        !description.contains("data_type") || !description.at("data_type").is_string() ||
        !description.contains("dimensions") || !description.at("dimensions").is_array() ||
        !description.contains("sha256") || !description.at("sha256").is_string())
        return fail("a tensor file description is incomplete: " + description.dump());
    const std::string fileName = description.at("file").get<std::string>();
    // The name comes from the description, so it is checked before it is joined to the directory
    // path.
    if (!isPlainFileName(fileName))
        return fail("the tensor file name \"" + fileName + "\" is not a plain file name inside the directory.");
    std::optional<KavoImplementation::DataType> dataType =
        KavoImplementation::dataTypeFromName(description.at("data_type").get<std::string>());
    if (!dataType.has_value() || !KavoImplementation::isStorageDataType(dataType.value()))
        return fail("tensor file " + fileName + " has no storage data type.");
    const nlohmann::json &declared = description.at("dimensions");
    std::vector<uint64_t> dimensions;
    // The size the description declares, counted without overflow, is compared with the file's
    // before anything is reserved for it.
    bool overflowed = false;
    // Starts at the size of one element and is multiplied by each dimension: 4-byte elements with
    // dimensions [2, 3] give 4, 8, then 24.
    uint64_t bytes = static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(dataType.value()));
    for (const nlohmann::json &dimension : declared) {
        // Negative and fractional numbers are not unsigned JSON numbers and are refused here, as
        // is zero.
        if (!dimension.is_number_unsigned() || dimension.get<uint64_t>() == 0)
            return fail("tensor file " + fileName + " has an invalid dimension " + dimension.dump() + " in its \"dimensions\".");
        dimensions.push_back(dimension.get<uint64_t>());
        // Without the overflow flag, 4-byte elements with dimensions [4294967296, 4294967296]
        // would wrap to 0 bytes. The product means nothing once the flag is set, so the flag is
        // tested first below.
        bytes = multiplyChecked(bytes, dimensions.back(), overflowed);
    }
    if (dimensions.empty())
        return fail("tensor file " + fileName + " has no dimensions.");

    struct stat status;
    // From here on the descriptor is owned by this function, and each way out has to close it.
    const int descriptor = openRegularFileForReading(directory.descriptor(), fileName, directory.path() / fileName,
                                                     directory.fileKind(), status);
    auto closeAndFail = [&](const std::string &why) -> Tensor {
        ::close(descriptor);
        return fail(why);
    };
    const uint64_t fileBytes = static_cast<uint64_t>(status.st_size);
    // The sizes must be equal: trailing bytes are refused just like missing ones.
    if (overflowed || fileBytes != bytes)
        return closeAndFail("tensor file " + fileName + " holds " + std::to_string(fileBytes) + " bytes, but its \"dimensions\" " +
                            declared.dump() + " of " + description.at("data_type").get<std::string>() + " need " +
                            (overflowed ? std::string("more than 2^64") : std::to_string(bytes)) + ".");
    Tensor tensor;
    // The allocation can throw, and no destructor would close the raw descriptor.
    try {
        tensor = Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU, 0), TensorDescriptor(dataType.value(), dimensions));
    } catch (...) {
        ::close(descriptor);
        throw;
    }
    uint8_t *destination = tensor.getMemPtr<uint8_t>();
    uint64_t done = 0;
    // pread may return fewer bytes than asked, so the loop advances by what arrived. Requests are
    // capped at 1 GiB: 2.5 GiB takes at least three reads.
    while (done < bytes) {
        const ssize_t got = ::pread(descriptor, destination + done, std::min<uint64_t>(bytes - done, 1ull << 30),
                                    static_cast<off_t>(done));
        // An interrupted call has read nothing; it is repeated at the same offset.
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means end of file before the expected size, so the file shrank after its size was
        // taken. The message, with errno in it, is built before closeAndFail calls close.
        if (got <= 0)
            return closeAndFail("tensor file " + fileName + " cannot be read: " +
                                (got < 0 ? std::string(std::strerror(errno)) : "it is shorter than when it was opened") + ".");
        done += static_cast<uint64_t>(got);
    }
    ::close(descriptor);
    // The digest is computed over the bytes that reached the tensor, so it covers the reading as
    // well as the file. The descriptor is already closed, hence plain fail.
    if (Sha256::hexDigestOf(destination, bytes) != description.at("sha256").get<std::string>())
        return fail("tensor file " + fileName + " does not match its checksum.");
    return tensor;
}

}  // namespace Kavo

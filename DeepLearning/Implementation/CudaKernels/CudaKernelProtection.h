#pragma once

// Protection of custom-kernel source in serialized expressions: each kernel's source is encrypted
// with AES-256-GCM and its saved record signed with Ed25519. The keys are generated once per
// process and held only in memory; payloads carry their fingerprints, never the keys, and the
// keys leave the process only as strings handed to the caller (who carries them out of band).
// No message of this module contains a key.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "DeepLearning/Implementation/CudaKernels/CudaKernelSourceRecord.h"

namespace KavoImplementation {

// This process's signing public key and source decryption key, generated on first use.
CudaKernelTrustedKeys cudaKernelProcessKeys();

// A saved kernel record: the canonical fields (name, entrypoint, declaration, source_sha256,
// compiled_source_hash) with the source encrypted and the whole record signed by this process.
nlohmann::json protectCudaKernelRecord(const nlohmann::json &canonicalRecord, const std::string &source);

// The canonical fields of a saved record (what the canonical hash of a definition covers).
nlohmann::json canonicalCudaKernelRecord(const nlohmann::json &savedRecord);

// Checks a saved record's signature against the trusted public key (std::runtime_error naming
// `where` when the key is empty, malformed, another key, or the signature does not verify).
void verifyCudaKernelRecord(const nlohmann::json &savedRecord, const std::string &trustedPublicKey, const std::string &where);
// Verifies, then decrypts with the source decryption key and checks the source's SHA-256.
std::string openCudaKernelRecord(const nlohmann::json &savedRecord,
                                 const std::string &trustedPublicKey,
                                 const std::string &sourceDecryptionKey,
                                 const std::string &where);
// Refuses a decryption key that is not the one a saved record was encrypted with.
void checkCudaKernelDecryptionKey(const nlohmann::json &savedRecord, const std::string &sourceDecryptionKey, const std::string &where);

// The protection fields of a saved record as a source record (no plaintext source).
CudaKernelSourceRecord cudaKernelRecordInfo(const nlohmann::json &savedRecord);

// Over every "cuda_kernel_sources" list of a payload (an expression definition or a saved
// network): the keys this process generated for its kernels, and the records' source entries.
// std::runtime_error when the payload has no such list, or a key was not generated here.
std::vector<std::string> collectCudaKernelSigningPublicKeys(const nlohmann::json &payload);
std::vector<CudaKernelTrustedKeys> collectCudaKernelOutOfBandKeys(const nlohmann::json &payload);
std::vector<CudaKernelSourceRecord> collectCudaKernelSourceInfo(const nlohmann::json &payload);

}  // namespace KavoImplementation

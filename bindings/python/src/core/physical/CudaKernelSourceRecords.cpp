/*
 * Turns C++ kernel-source records and key pairs into new Python dicts and lists. The list
 * functions build one dict per element and keep the input order, so an empty vector gives an empty
 * list. Callers must hold the interpreter lock, since each step creates or changes Python objects.
 */
#include "core/physical/CudaKernelSourceRecords.h"

#include <nanobind/stl/string.h>

namespace Kavo::PythonBindings {

nb::dict cudaKernelSourceRecordToDict(const KavoImplementation::CudaKernelSourceRecord &record) {
    nb::dict entry;
    entry["name"] = record.name;
    entry["entrypoint"] = record.entrypoint;
    entry["source"] = record.source;
    entry["compiled_source"] = record.compiledSource;
    entry["compiled_source_hash"] = record.compiledSourceHash;
    entry["loaded_source_compilation_allowed"] = record.loadedSourceCompilationAllowed;
    entry["source_encrypted"] = record.sourceEncrypted;
    // Leaves a key out instead of storing an empty string, so Python code has to test for these
    // keys before reading them. The lambda writes into entry by reference.
    auto optional = [&](const char *key, const std::string &value) {
        if (!value.empty())
            entry[key] = value;
    };
    optional("source_encryption_algorithm", record.sourceEncryptionAlgorithm);
    optional("source_decryption_key_fingerprint", record.sourceDecryptionKeyFingerprint);
    optional("signature_algorithm", record.signatureAlgorithm);
    optional("signing_public_key_fingerprint", record.signingPublicKeyFingerprint);
    optional("signature", record.signature);
    return entry;
}

nb::list cudaKernelSourceRecordsToList(const std::vector<KavoImplementation::CudaKernelSourceRecord> &records) {
    nb::list list;
    for (const auto &record : records)
        list.append(cudaKernelSourceRecordToDict(record));
    return list;
}

// Each dict carries the key strings themselves, not their fingerprints as the source records do.
nb::list cudaKernelTrustedKeysToList(const std::vector<KavoImplementation::CudaKernelTrustedKeys> &keys) {
    nb::list list;
    for (const auto &key : keys) {
        nb::dict entry;
        entry["signing_public_key"] = key.signingPublicKey;
        entry["source_decryption_key"] = key.sourceDecryptionKey;
        list.append(entry);
    }
    return list;
}

}  // namespace Kavo::PythonBindings

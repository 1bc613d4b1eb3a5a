#pragma once

#include <string>

namespace KavoImplementation {

// What a serialised expression reports about one custom CUDA-kernel source it carries.
struct CudaKernelSourceRecord {
    std::string name;
    std::string entrypoint;
    std::string source;
    std::string compiledSource;
    std::string compiledSourceHash;
    bool loadedSourceCompilationAllowed = false;
    bool sourceEncrypted = false;
    std::string sourceEncryptionAlgorithm;
    std::string sourceDecryptionKeyFingerprint;
    std::string signatureAlgorithm;
    std::string signingPublicKeyFingerprint;
    std::string signature;
};

// The out-of-band keys protecting one kernel source.
struct CudaKernelTrustedKeys {
    std::string signingPublicKey;
    std::string sourceDecryptionKey;
};

}  // namespace KavoImplementation

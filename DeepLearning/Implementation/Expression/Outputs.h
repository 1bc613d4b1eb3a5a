#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DeepLearning/Implementation/CudaKernels/CudaKernelSourceRecord.h"
#include "DeepLearning/Implementation/Expression/Expression.h"
#include "DeepLearning/Implementation/Expression/ExpressionNode.h"

namespace KavoImplementation {

struct ConditionalOutputs;

// Named results of one flattened graph, or graph-level conditional outputs: what the fused
// equation compiler takes.
struct PhysicalOutputs {
    std::shared_ptr<PhysicalExpression> expression;
    std::vector<std::pair<std::string, NodeRef>> outputs;
    std::shared_ptr<const ConditionalOutputs> conditional;

    bool isUsable() const { return expression != nullptr || conditional != nullptr; }
    std::vector<std::string> outputNames() const;
    // Names of the tensor inputs read anywhere (sorted).
    std::vector<std::string> inputNames() const;

    // Graphs holding CUDA kernels are written and read with the kernel table of their definition.
    nlohmann::json toJson(CudaKernelTable *kernels = nullptr) const;
    static PhysicalOutputs fromJson(const nlohmann::json &json, const CudaKernelTable *kernels = nullptr);
    static PhysicalOutputs fromJson(const nlohmann::json &json, int depth, const CudaKernelTable *kernels = nullptr);
    // A copy (graphs copied too) whose CUDA kernels are `replace(kernel)`.
    PhysicalOutputs withKernelsReplaced(
        const std::function<std::shared_ptr<const CudaKernelExpression>(const std::shared_ptr<const CudaKernelExpression> &)> &replace) const;
    // Structure, names and references (std::runtime_error).
    void validate() const;
};

// Branches are tried in order; the first whose single-element boolean predicate holds runs, else
// the else branch. Every branch has the same output names.
struct ConditionalOutputs {
    struct Branch {
        PhysicalOutputs predicate;  // one output, named "predicate"
        PhysicalOutputs outputs;
    };
    std::vector<Branch> branches;
    PhysicalOutputs elseOutputs;
};

// The user-facing set of named outputs (shares the graph with its copies).
class Outputs {
   public:
    Outputs() = default;
    Outputs(std::shared_ptr<PhysicalExpression> expression,
            std::vector<std::pair<std::string, NodeRef>> outputs,
            std::shared_ptr<const ConditionalOutputs> conditional);
    explicit Outputs(const PhysicalOutputs &physical);

    static Outputs fromNamedExpressions(const std::vector<std::pair<std::string, Expression>> &namedOutputs);
    static Outputs conditional(const Expression &predicate, const Outputs &thenOutputs, const Outputs &elseOutputs);
    static Outputs ifElifElse(const Expression &predicate,
                              const Outputs &thenOutputs,
                              const std::vector<std::pair<Expression, Outputs>> &elifBranches,
                              const Outputs &elseOutputs);
    // Throws std::runtime_error when neither a graph nor conditional outputs is held.
    static Outputs fromPhysicalOutputs(const PhysicalOutputs &physical);

    bool isUsable() const { return _expression != nullptr || _conditional != nullptr; }
    std::vector<std::string> getOutputNames() const;
    const std::shared_ptr<PhysicalExpression> &getExpression() const { return _expression; }
    const std::vector<std::pair<std::string, NodeRef>> &getNamedOutputs() const { return _outputs; }
    const std::shared_ptr<const ConditionalOutputs> &getConditional() const { return _conditional; }
    PhysicalOutputs physicalOutputs() const { return {_expression, _outputs, _conditional}; }

   private:
    std::shared_ptr<PhysicalExpression> _expression;
    std::vector<std::pair<std::string, NodeRef>> _outputs;
    std::shared_ptr<const ConditionalOutputs> _conditional;
};

// A validated, serialisable expression with its expected input and output names and its canonical
// hash: the SHA-256 (lowercase hex) of the compact JSON of the definition without the hash itself.
class ExpressionDefinition {
   public:
    ExpressionDefinition() = default;

    static ExpressionDefinition fromOutputs(const Outputs &outputs);
    static ExpressionDefinition fromPhysicalOutputs(const PhysicalOutputs &outputs);
    // Refuses malformed or inconsistent documents with std::runtime_error.
    static ExpressionDefinition deserialize(const nlohmann::json &document,
                                            bool allowUnsafeLoadedCudaKernelSource,
                                            const std::string &trustedCudaKernelPublicKey,
                                            const std::string &trustedCudaKernelSourceDecryptionKey);

    void validate() const;
    const PhysicalOutputs &getOutputs() const { return _outputs; }
    const std::vector<std::string> &getExpectedInputNames() const { return _expectedInputNames; }
    const std::vector<std::string> &getExpectedOutputNames() const { return _expectedOutputNames; }
    const std::string &getCanonicalHash() const { return _canonicalHash; }
    const nlohmann::json &architectureJson() const { return _architecture; }
    nlohmann::json architectureJsonWithCudaKernelManifestSignature() const;

    // Custom CUDA kernels carried by the graph (backward kernels included), and the protection
    // of their source when the definition is serialised: the JSON holds each kernel's source
    // encrypted and its record signed with this process's keys (CudaKernelProtection.h).
    bool hasCudaKernelExpressions() const { return !_cudaKernelSources.empty(); }
    std::vector<CudaKernelSourceRecord> cudaKernelSourceInfo() const { return _cudaKernelSources; }
    std::vector<std::string> cudaKernelSources() const;
    nlohmann::json cudaKernelSourceInfoJson() const;
    std::vector<std::string> cudaKernelSigningPublicKeys() const;
    std::vector<CudaKernelTrustedKeys> cudaKernelOutOfBandKeys() const;
    void allowUnsafeLoadedCudaKernelSourceCompilation(const std::string &trustedPublicKey,
                                                      const std::string &trustedSourceDecryptionKey);

   private:
    void finish();

    PhysicalOutputs _outputs;
    std::vector<std::string> _expectedInputNames;
    std::vector<std::string> _expectedOutputNames;
    std::string _canonicalHash;
    nlohmann::json _architecture;  // the canonical document (kernel records without source)
    CudaKernelTable _kernels;
    std::vector<CudaKernelSourceRecord> _cudaKernelSources;
};

// Lowercase hex SHA-256 of a text.
std::string sha256Hex(const std::string &text);

}  // namespace KavoImplementation

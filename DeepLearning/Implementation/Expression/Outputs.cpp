/*
 * Builds named outputs from expressions, checks them, and turns them into a hashed JSON document
 * and back. Outputs made from named expressions or from if/elif/else branches go in their physical
 * form to ExpressionDefinition, which validates them and then derives names, kernel table,
 * document and hash in finish(). Deserialising runs the other way: it opens the kernel records,
 * rebuilds the graph, runs finish() again and compares the results with what the document claims.
 * Conditional outputs hold further PhysicalOutputs, so naming, validation, JSON and kernel
 * replacement all recurse. Whatever changes a definition's outputs must run finish() afterwards,
 * or the derived members no longer match.
 */
#include "DeepLearning/Implementation/Expression/Outputs.h"

#include <openssl/evp.h>

#include <set>
#include <stdexcept>

#include "DeepLearning/Implementation/CudaKernels/CudaKernelExpression.h"
#include "DeepLearning/Implementation/CudaKernels/CudaKernelProtection.h"
#include "Utilities/Common/Strings.h"

namespace KavoImplementation {

using nlohmann::json;

namespace {

// Written by finish() and demanded by deserialize(). Both values are part of the hashed text, so
// changing either one changes every canonical hash.
constexpr const char *kDefinitionFormat = "kavo.expression_definition";
constexpr int kDefinitionFormatVersion = 1;

// Comparing names as sets ignores their order, so branches may list the same outputs differently.
std::set<std::string> nameSet(const std::vector<std::string> &names) { return {names.begin(), names.end()}; }

// Strict in both directions: a missing key and an unknown key are both errors, so a document
// cannot carry content that the reader would silently skip. The text in where begins each message
// and should name the object being read.
void requireKeys(const json &object, const std::set<std::string> &required, const std::set<std::string> &optional,
                 const std::string &where) {
    if (!object.is_object())
        throw std::runtime_error(where + " must be a JSON object.");
    for (const std::string &key : required)
        if (!object.contains(key))
            throw std::runtime_error(where + " is missing the key \"" + key + "\".");
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!required.count(it.key()) && !optional.count(it.key()))
            throw std::runtime_error(where + " has an unknown key \"" + it.key() + "\".");
}

// Accepts an empty list and keeps the order of the items, which matters to deserialize() when it
// compares the names.
std::vector<std::string> stringList(const json &value, const std::string &where) {
    if (!value.is_array())
        throw std::runtime_error(where + " must be a list of strings.");
    std::vector<std::string> names;
    for (const json &item : value) {
        if (!item.is_string())
            throw std::runtime_error(where + " must be a list of strings.");
        names.push_back(item.get<std::string>());
    }
    return names;
}

}  // namespace

// Returns the digest as lower-case hex, 64 characters for the 32 bytes of SHA-256. The case
// matters, since hashes are compared as plain strings.
std::string sha256Hex(const std::string &text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 computation failed.");
    static const char *hex = "0123456789abcdef";
    std::string result;
    result.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0xAF gives 175 >> 4 = 10, which is 'a', and then
        // 175 & 15 = 15, which is 'f'.
        result += hex[digest[i] >> 4];
        result += hex[digest[i] & 15];
    }
    return result;
}

// ------------------------------------------------------------------------- PhysicalOutputs

std::vector<std::string> PhysicalOutputs::outputNames() const {
    // Keeps the order in which the outputs were declared, unlike inputNames(), which sorts.
    std::vector<std::string> names;
    for (const auto &[name, ref] : outputs)
        names.push_back(name);
    return names;
}

// Collects into a set, so the result is sorted and free of duplicates. That gives the same list
// for the same inputs however the branches are arranged, as the canonical hash and the comparison
// in deserialize() need.
std::vector<std::string> PhysicalOutputs::inputNames() const {
    std::set<std::string> names;
    if (expression) {
        std::vector<NodeRef> roots;
        for (const auto &[name, ref] : outputs)
            roots.push_back(ref);
        for (const std::string &name : expression->leafNames(ExprOp::INPUT, roots))
            names.insert(name);
    }
    if (conditional) {
        auto add = [&](const PhysicalOutputs &part) {
            for (const std::string &name : part.inputNames())
                names.insert(name);
        };
        for (const ConditionalOutputs::Branch &branch : conditional->branches) {
            // An input that appears in nothing but a condition is still an input of the whole.
            add(branch.predicate);
            add(branch.outputs);
        }
        add(conditional->elseOutputs);
    }
    return {names.begin(), names.end()};
}

// Throws at the first violation, going from the outer level inwards: a backing must exist, names
// must be non-empty and unique, there must be at least one output, and then the graph or the
// branches are checked.
void PhysicalOutputs::validate() const {
    if (!isUsable())
        throw std::runtime_error("Outputs has no backing expression graph or conditional outputs.");
    std::set<std::string> seen;
    for (const auto &[name, ref] : outputs) {
        if (name.empty())
            throw std::runtime_error("Outputs: an output name is empty.");
        if (!seen.insert(name).second)
            throw std::runtime_error("Outputs: duplicate output name '" + name + "'.");
    }
    if (outputs.empty())
        throw std::runtime_error("Outputs: there are no outputs.");
    if (expression) {
        expression->validate();
        for (const auto &[name, ref] : outputs) {
            // The node index is tested first because the second half uses it to index the nodes.
            // The placeholder refs of conditional outputs do not come here, as those outputs have
            // no graph of their own.
            if (ref.node >= expression->nodes.size() || ref.output >= nodeNumOutputs(expression->nodes[ref.node]))
                throw std::runtime_error("Outputs: output '" + name + "' refers to a result that is not in the graph.");
        }
    }
    if (conditional) {
        if (conditional->branches.empty())
            throw std::runtime_error("Outputs: conditional outputs have no branches.");
        // The else part serves as the reference that each branch's names are compared with.
        std::set<std::string> elseNames = nameSet(conditional->elseOutputs.outputNames());
        conditional->elseOutputs.validate();
        for (const ConditionalOutputs::Branch &branch : conditional->branches) {
            branch.predicate.validate();
            // A predicate is itself a PhysicalOutputs, so nothing in its type limits it to a
            // single result.
            if (branch.predicate.outputs.size() != 1)
                throw std::runtime_error("Outputs: a conditional predicate must have exactly one result.");
            branch.outputs.validate();
            if (nameSet(branch.outputs.outputNames()) != elseNames)
                throw std::runtime_error("Outputs: conditional branches must expose identical output names; got {" +
                                         joinNames(nameSet(branch.outputs.outputNames())) + "} and {" +
                                         joinNames(elseNames) + "}.");
        }
        // The outer names are stored separately from those in the branches, and they are the one
        // link between the two, so they have to agree.
        if (seen != elseNames)
            throw std::runtime_error("Outputs: the output names of conditional outputs differ from their branches'.");
    }
}

// Writes either the conditional form or the graph form, and fromJson() tells them apart by the key
// "conditional". The same kernel table is passed to every nested part, so kernel numbers hold for
// the document as a whole; finish() reads the table once this returns.
json PhysicalOutputs::toJson(CudaKernelTable *kernels) const {
    json document = json::object();
    if (conditional) {
        json branches = json::array();
        for (const ConditionalOutputs::Branch &branch : conditional->branches)
            branches.push_back(json{{"predicate", branch.predicate.toJson(kernels)}, {"outputs", branch.outputs.toJson(kernels)}});
        document["conditional"] = json{{"branches", std::move(branches)}, {"else", conditional->elseOutputs.toJson(kernels)}};
        // Written out because the branches may order the names differently, and the outer order
        // has to survive a round trip. The refs are left out, being placeholders.
        document["output_names"] = outputNames();
        return document;
    }
    document["nodes"] = expression ? expression->toJson(kernels) : json::array();
    json list = json::array();
    for (const auto &[name, ref] : outputs)
        list.push_back(json{{"name", name}, {"node", ref.node}, {"result", ref.output}});
    document["outputs"] = std::move(list);
    return document;
}

PhysicalOutputs PhysicalOutputs::fromJson(const json &document, const CudaKernelTable *kernels) {
    return fromJson(document, 0, kernels);
}

// Depth counts the levels above this object and grows by one for each predicate, branch and else
// part. Levels 0 to 64 are read, and level 65 is refused before any of its content is looked at.
PhysicalOutputs PhysicalOutputs::fromJson(const json &document, int depth, const CudaKernelTable *kernels) {
    const std::string where = "expression JSON: an outputs object";
    // Conditional outputs nest; a bound keeps a crafted document from exhausting the stack.
    if (depth > 64)
        throw std::runtime_error("expression JSON: conditional outputs are nested more than 64 levels deep.");
    PhysicalOutputs result;
    if (document.is_object() && document.contains("conditional")) {
        requireKeys(document, {"conditional", "output_names"}, {}, where);
        const json &conditional = document.at("conditional");
        requireKeys(conditional, {"branches", "else"}, {}, "expression JSON: conditional outputs");
        if (!conditional.at("branches").is_array())
            throw std::runtime_error("expression JSON: conditional branches must be a list.");
        auto description = std::make_shared<ConditionalOutputs>();
        for (const json &branch : conditional.at("branches")) {
            requireKeys(branch, {"predicate", "outputs"}, {}, "expression JSON: a conditional branch");
            description->branches.push_back(
                {fromJson(branch.at("predicate"), depth + 1, kernels), fromJson(branch.at("outputs"), depth + 1, kernels)});
        }
        description->elseOutputs = fromJson(conditional.at("else"), depth + 1, kernels);
        // Conditional outputs have no node of their own, so the ref is a placeholder with the
        // largest node number, the same one that ifElifElse() uses.
        for (const std::string &name : stringList(document.at("output_names"), "expression JSON: \"output_names\""))
            result.outputs.emplace_back(name, NodeRef{UINT32_MAX, 0});
        result.conditional = std::move(description);
    } else {
        requireKeys(document, {"nodes", "outputs"}, {}, where);
        result.expression = std::make_shared<PhysicalExpression>(PhysicalExpression::fromJson(document.at("nodes"), kernels));
        const json &list = document.at("outputs");
        if (!list.is_array())
            throw std::runtime_error("expression JSON: \"outputs\" must be a list.");
        for (const json &entry : list) {
            requireKeys(entry, {"name", "node", "result"}, {}, "expression JSON: an output entry");
            // Type and range are tested before the conversion to 32 bits, which would otherwise
            // wrap without notice: node 4294967296 would turn into node 0. The order of the tests
            // also matters, since get<uint64_t>() may run only on a value known to be a number.
            if (!entry.at("name").is_string() || !entry.at("node").is_number_unsigned() ||
                !entry.at("result").is_number_unsigned() || entry.at("node").get<uint64_t>() > UINT32_MAX ||
                entry.at("result").get<uint64_t>() > UINT32_MAX)
                throw std::runtime_error("expression JSON: an output entry needs a string name and unsigned node and result.");
            result.outputs.emplace_back(entry.at("name").get<std::string>(),
                                        NodeRef{entry.at("node").get<uint32_t>(), entry.at("result").get<uint32_t>()});
        }
    }
    // Runs at each nesting level, so a part is checked before the object around it is complete.
    // Here the refs just read are compared with the graph for the first time.
    result.validate();
    return result;
}

// Leaves this object as it was. The copy first shares graph and branches through its pointers and
// then gets new ones. The output refs are taken over unchanged, so the graph with replaced kernels
// must keep its node numbering.
PhysicalOutputs PhysicalOutputs::withKernelsReplaced(
    const std::function<std::shared_ptr<const CudaKernelExpression>(const std::shared_ptr<const CudaKernelExpression> &)> &replace) const {
    PhysicalOutputs copy = *this;
    if (expression)
        copy.expression = std::make_shared<PhysicalExpression>(expression->withKernelsReplaced(replace));
    if (conditional) {
        auto description = std::make_shared<ConditionalOutputs>();
        for (const ConditionalOutputs::Branch &branch : conditional->branches)
            description->branches.push_back({branch.predicate.withKernelsReplaced(replace), branch.outputs.withKernelsReplaced(replace)});
        description->elseOutputs = conditional->elseOutputs.withKernelsReplaced(replace);
        copy.conditional = std::move(description);
    }
    return copy;
}

// ------------------------------------------------------------------------- Outputs

Outputs::Outputs(std::shared_ptr<PhysicalExpression> expression,
                 std::vector<std::pair<std::string, NodeRef>> outputs,
                 std::shared_ptr<const ConditionalOutputs> conditional)
    : _expression(std::move(expression)), _outputs(std::move(outputs)), _conditional(std::move(conditional)) {}

// Shares the graph and the conditional description with the physical outputs instead of copying
// them.
Outputs::Outputs(const PhysicalOutputs &physical)
    : _expression(physical.expression), _outputs(physical.outputs), _conditional(physical.conditional) {}

std::vector<std::string> Outputs::getOutputNames() const { return physicalOutputs().outputNames(); }

// Names and expressions are all checked before a graph is created. Errors are
// std::invalid_argument, as they concern the caller's arguments, while validate() reports
// std::runtime_error.
Outputs Outputs::fromNamedExpressions(const std::vector<std::pair<std::string, Expression>> &namedOutputs) {
    if (namedOutputs.empty())
        throw std::invalid_argument("Expression::outputs requires at least one named output.");
    std::set<std::string> seen;
    std::vector<Expression> roots;
    for (const auto &[name, expression] : namedOutputs) {
        if (name.empty())
            throw std::invalid_argument("Expression::outputs: output names cannot be empty.");
        if (!seen.insert(name).second)
            throw std::invalid_argument("Expression::outputs: duplicate output name '" + name + "'.");
        if (expression.isEmpty())
            throw std::invalid_argument("Expression::outputs: output '" + name + "' is an empty expression.");
        roots.push_back(expression);
    }
    auto graph = std::make_shared<PhysicalExpression>();
    // All roots go into one graph in a single call, and refs[i] belongs to namedOutputs[i]; the
    // loop below relies on that order.
    std::vector<NodeRef> refs = graph->addRoots(roots);
    std::vector<std::pair<std::string, NodeRef>> outputs;
    for (size_t i = 0; i < namedOutputs.size(); ++i)
        outputs.emplace_back(namedOutputs[i].first, refs[i]);
    return Outputs(std::move(graph), std::move(outputs), nullptr);
}

Outputs Outputs::conditional(const Expression &predicate, const Outputs &thenOutputs, const Outputs &elseOutputs) {
    return ifElifElse(predicate, thenOutputs, {}, elseOutputs);
}

// Branches are stored in the order given, then first and each elif after it, with the else part
// kept apart. Every part is stored in its physical form, so a branch may itself be conditional.
Outputs Outputs::ifElifElse(const Expression &predicate,
                            const Outputs &thenOutputs,
                            const std::vector<std::pair<Expression, Outputs>> &elifBranches,
                            const Outputs &elseOutputs) {
    auto description = std::make_shared<ConditionalOutputs>();
    auto addBranch = [&](const Expression &condition, const Outputs &outputs) {
        if (condition.isEmpty())
            throw std::invalid_argument("Outputs::conditional: a predicate is an empty expression.");
        if (!outputs.isUsable())
            throw std::invalid_argument("Outputs::conditional: a branch has no backing expression graph or conditional outputs.");
        // Wrapping the condition as the single output "predicate" satisfies the rule in validate()
        // that a predicate has exactly one result.
        Outputs predicateOutputs = fromNamedExpressions({{"predicate", condition}});
        description->branches.push_back({predicateOutputs.physicalOutputs(), outputs.physicalOutputs()});
    };
    addBranch(predicate, thenOutputs);
    for (const auto &[condition, outputs] : elifBranches)
        addBranch(condition, outputs);
    if (!elseOutputs.isUsable())
        throw std::invalid_argument("Outputs::conditional: the else branch has no backing expression graph or conditional outputs.");
    description->elseOutputs = elseOutputs.physicalOutputs();
    std::set<std::string> elseNames = nameSet(elseOutputs.getOutputNames());
    // Checked here as well as in validate(), so that a mismatch is reported while the conditional
    // is being built and not when a definition is made from it.
    for (const ConditionalOutputs::Branch &branch : description->branches) {
        std::set<std::string> names = nameSet(branch.outputs.outputNames());
        if (names != elseNames)
            throw std::invalid_argument("Outputs::conditional: all branches must expose identical output names; got {" +
                                        joinNames(names) + "} and {" + joinNames(elseNames) + "}.");
    }
    std::vector<std::pair<std::string, NodeRef>> outputs;
    // The then branch sets the order of the names; the other branches need the same names but not
    // the same order.
    for (const std::string &name : thenOutputs.getOutputNames())
        outputs.emplace_back(name, NodeRef{UINT32_MAX, 0});
    return Outputs(nullptr, std::move(outputs), std::move(description));
}

// Tests for a backing only. Names, refs and branches are checked by validate() when a definition
// is made.
Outputs Outputs::fromPhysicalOutputs(const PhysicalOutputs &physical) {
    if (!physical.isUsable())
        throw std::runtime_error("Outputs::fromPhysicalOutputs requires a non-null PhysicalExpression or conditional outputs.");
    return Outputs(physical);
}

// ------------------------------------------------------------------------- ExpressionDefinition

ExpressionDefinition ExpressionDefinition::fromOutputs(const Outputs &outputs) {
    return fromPhysicalOutputs(outputs.physicalOutputs());
}

ExpressionDefinition ExpressionDefinition::fromPhysicalOutputs(const PhysicalOutputs &outputs) {
    ExpressionDefinition definition;
    definition._outputs = outputs;
    // Must precede finish(), which would otherwise put unchecked refs and names into the document
    // and its hash.
    definition._outputs.validate();
    definition.finish();
    return definition;
}

// Derives every other member from _outputs, so it can run again after the outputs change. The
// order inside matters: toJson() fills the kernel table, the records are made from that table, and
// the hash is taken once the document is complete.
void ExpressionDefinition::finish() {
    _expectedInputNames = _outputs.inputNames();
    _expectedOutputNames = _outputs.outputNames();
    CudaKernelTable kernels;
    json expression = _outputs.toJson(&kernels);
    // Every kernel (backward kernels follow the kernel they belong to) by its canonical record:
    // the declaration and the hashes of the source, never the source itself.
    json records = json::array();
    // Needed because allowUnsafeLoadedCudaKernelSourceCompilation() runs finish() a second time,
    // which would otherwise append every record again.
    _cudaKernelSources.clear();
    for (const std::shared_ptr<const CudaKernelExpression> &kernel : kernels.kernels()) {
        // A backward kernel is written as its index in the table, so the declaration depends on
        // the table's order and the order of the records must match it.
        json declaration = kernel->declarationJson([&](const std::shared_ptr<const CudaKernelExpression> &backward) {
            return kernels.indexOf(backward);
        });
        records.push_back(json{{"name", kernel->name()},
                               {"entrypoint", kernel->entrypoint()},
                               {"declaration", std::move(declaration)},
                               {"source_sha256", sha256Hex(kernel->source())},
                               {"compiled_source_hash", kernel->compiledSourceHash()}});
        CudaKernelSourceRecord record;
        // A loaded kernel starts from the details of the record it came from, such as signature
        // and encryption, and the fields below are then set from the kernel itself. A kernel built
        // in this process has no provenance and keeps the record's defaults.
        if (kernel->provenance())
            record = kernel->provenance()->info;
        record.name = kernel->name();
        record.entrypoint = kernel->entrypoint();
        record.source = kernel->source();
        record.compiledSource = kernel->compiledSource();
        record.compiledSourceHash = kernel->compiledSourceHash();
        record.loadedSourceCompilationAllowed = kernel->loadedSourceCompilationAllowed();
        _cudaKernelSources.push_back(std::move(record));
    }
    // Moved last, because the lambda in the loop above still looks up indices in the local table.
    _kernels = std::move(kernels);
    json document{{"format", kDefinitionFormat},
                  {"format_version", kDefinitionFormatVersion},
                  {"expression", std::move(expression)},
                  {"expected_input_names", _expectedInputNames},
                  {"expected_output_names", _expectedOutputNames},
                  {"cuda_kernel_sources", std::move(records)}};
    // Taken before "canonical_hash" is added, so the hash does not cover itself. The JSON library
    // keeps object keys sorted, which makes the text independent of the order in which the keys
    // were inserted.
    _canonicalHash = sha256Hex(document.dump());
    document["canonical_hash"] = _canonicalHash;
    _architecture = std::move(document);
}

void ExpressionDefinition::validate() const { _outputs.validate(); }

// Works on a copy, so the stored document keeps its plain records. The canonical hash stays as it
// is, since it was computed over the plain records and deserialize() recomputes it over the same
// form.
json ExpressionDefinition::architectureJsonWithCudaKernelManifestSignature() const {
    if (_kernels.kernels().empty())
        return _architecture;
    json document = _architecture;
    json &records = document.at("cuda_kernel_sources");
    // Record i and kernel i belong together because finish() writes the records in table order.
    for (size_t i = 0; i < records.size(); ++i)
        records[i] = protectCudaKernelRecord(records[i], _kernels.kernels()[i]->source());
    return document;
}

// Refuses the document at the first mismatch: layout and limits first, then the kernel records,
// then the graph, and finally the names and hash, which are recomputed and compared. A definition
// is returned only when all of it agrees.
ExpressionDefinition ExpressionDefinition::deserialize(const json &document,
                                                       bool allowUnsafeLoadedCudaKernelSource,
                                                       const std::string &trustedCudaKernelPublicKey,
                                                       const std::string &trustedCudaKernelSourceDecryptionKey) {
    const std::string where = "ExpressionDefinition::deserialize: the document";
    requireKeys(document,
                {"format", "format_version", "expression", "expected_input_names", "expected_output_names",
                 "cuda_kernel_sources", "canonical_hash"},
                {}, where);
    if (document.at("format") != kDefinitionFormat)
        throw std::runtime_error("ExpressionDefinition::deserialize: \"format\" must be \"" + std::string(kDefinitionFormat) +
                                 "\", got " + document.at("format").dump() + ".");
    if (document.at("format_version") != kDefinitionFormatVersion)
        throw std::runtime_error("ExpressionDefinition::deserialize: unsupported format_version " +
                                 document.at("format_version").dump() + " (this build reads version " +
                                 std::to_string(kDefinitionFormatVersion) + ").");
    const json &kernels = document.at("cuda_kernel_sources");
    if (!kernels.is_array())
        throw std::runtime_error("ExpressionDefinition::deserialize: \"cuda_kernel_sources\" must be a list.");
    if (!document.at("canonical_hash").is_string())
        throw std::runtime_error("ExpressionDefinition::deserialize: \"canonical_hash\" must be a string.");
    // Tested before space is reserved or a record is opened, so an oversized list is turned away
    // early.
    if (kernels.size() > 4096)
        throw std::runtime_error("ExpressionDefinition::deserialize: more than 4096 CUDA kernels.");

    // Kernel source is opened only after its signature verifies against the trusted key; the
    // kernels are rebuilt from the last (backward kernels follow the kernel they belong to).
    CudaKernelTable table;
    std::vector<std::shared_ptr<const CudaKernelExpression>> rebuilt(kernels.size());
    const std::string context = "ExpressionDefinition::deserialize";
    // Testing and decrementing in one step suits an unsigned index: three records are visited as
    // 2, 1, 0, and an empty list skips the body. Going backwards means that the later entries of
    // rebuilt are already filled when an earlier kernel refers to them.
    for (size_t i = kernels.size(); i-- > 0;) {
        const json &record = kernels[i];
        std::string source = openCudaKernelRecord(record, trustedCudaKernelPublicKey, trustedCudaKernelSourceDecryptionKey, context);
        // Keeps the record as it was loaded, because allowing compilation later verifies that same
        // record against the caller's key.
        auto provenance = std::make_shared<CudaKernelProvenance>();
        provenance->record = record;
        provenance->info = cudaKernelRecordInfo(record);
        try {
            rebuilt[i] = std::make_shared<const CudaKernelExpression>(CudaKernelExpression::fromSaved(
                record.at("declaration"), record.at("name").get<std::string>(), record.at("entrypoint").get<std::string>(), source,
                rebuilt, static_cast<uint32_t>(i), allowUnsafeLoadedCudaKernelSource, std::move(provenance)));
        } catch (const std::invalid_argument &error) {
            // An invalid declaration is reported with the same exception type as the other
            // refusals here.
            throw std::runtime_error(context + ": " + error.what());
        }
    }
    // The table has to be filled before the graph is parsed, which is given the table along with
    // the nodes.
    table.setKernels(rebuilt);

    ExpressionDefinition definition;
    definition._outputs = PhysicalOutputs::fromJson(document.at("expression"), &table);
    // Recomputes names, document and hash from the rebuilt graph, so the checks below compare the
    // document's claims with independent values.
    definition.finish();
    std::vector<std::string> inputs = stringList(document.at("expected_input_names"), "\"expected_input_names\"");
    std::vector<std::string> outputs = stringList(document.at("expected_output_names"), "\"expected_output_names\"");
    // Compares lists and not sets, so the order counts as well: input names have to be sorted as
    // inputNames() returns them.
    if (inputs != definition._expectedInputNames)
        throw std::runtime_error("ExpressionDefinition::deserialize: \"expected_input_names\" do not match the inputs the graph reads.");
    if (outputs != definition._expectedOutputNames)
        throw std::runtime_error("ExpressionDefinition::deserialize: \"expected_output_names\" do not match the graph's outputs.");
    // The recomputed hash covers the graph, the names and the kernel records in the plain form
    // that finish() writes. Protection fields added to a record do not enter it, so signing leaves
    // the hash valid.
    if (document.at("canonical_hash").get<std::string>() != definition._canonicalHash)
        throw std::runtime_error("ExpressionDefinition::deserialize: \"canonical_hash\" does not match the expression (the "
                                 "document was changed or is not canonical).");
    return definition;
}

std::vector<std::string> ExpressionDefinition::cudaKernelSources() const {
    std::vector<std::string> sources;
    for (const CudaKernelSourceRecord &record : _cudaKernelSources)
        sources.push_back(record.source);
    return sources;
}

// Includes the source text itself, whereas the records in the architecture document hold just
// hashes of it.
json ExpressionDefinition::cudaKernelSourceInfoJson() const {
    json list = json::array();
    for (const CudaKernelSourceRecord &record : _cudaKernelSources) {
        json entry{{"name", record.name},
                   {"entrypoint", record.entrypoint},
                   {"source", record.source},
                   {"compiled_source", record.compiledSource},
                   {"compiled_source_hash", record.compiledSourceHash},
                   {"loaded_source_compilation_allowed", record.loadedSourceCompilationAllowed},
                   {"source_encrypted", record.sourceEncrypted}};
        // An absent value leaves its key out instead of storing an empty string, so readers must
        // test for the key.
        auto optional = [&](const char *key, const std::string &value) {
            if (!value.empty())
                entry[key] = value;
        };
        optional("source_encryption_algorithm", record.sourceEncryptionAlgorithm);
        optional("source_decryption_key_fingerprint", record.sourceDecryptionKeyFingerprint);
        optional("signature_algorithm", record.signatureAlgorithm);
        optional("signing_public_key_fingerprint", record.signingPublicKeyFingerprint);
        optional("signature", record.signature);
        list.push_back(std::move(entry));
    }
    return json{{"cuda_kernel_sources", std::move(list)}};
}

// The keys a serialisation of this definition is protected with: this process's.
std::vector<std::string> ExpressionDefinition::cudaKernelSigningPublicKeys() const {
    // Without kernels there is nothing to sign, so the process keys are not requested.
    if (!hasCudaKernelExpressions())
        return {};
    return {cudaKernelProcessKeys().signingPublicKey};
}

// Returns the whole key record of the process, where cudaKernelSigningPublicKeys() returns its
// public signing key alone.
std::vector<CudaKernelTrustedKeys> ExpressionDefinition::cudaKernelOutOfBandKeys() const {
    if (!hasCudaKernelExpressions())
        return {};
    return {cudaKernelProcessKeys()};
}

// Verifies all loaded kernels first, then replaces them throughout the outputs and rebuilds the
// derived members. If a record fails to verify, the exception leaves the definition unchanged.
void ExpressionDefinition::allowUnsafeLoadedCudaKernelSourceCompilation(const std::string &trustedPublicKey,
                                                                        const std::string &trustedSourceDecryptionKey) {
    if (trustedPublicKey.empty())
        throw std::invalid_argument(
            "ExpressionDefinition::allowUnsafeLoadedCudaKernelSourceCompilation requires a trusted public signing key.");
    const std::string where = "ExpressionDefinition::allowUnsafeLoadedCudaKernelSourceCompilation";
    // Every loaded kernel's record must verify against the caller's key before any is allowed.
    for (const std::shared_ptr<const CudaKernelExpression> &kernel : _kernels.kernels()) {
        if (!kernel->provenance())
            continue;  // built in this process: nothing was loaded
        verifyCudaKernelRecord(kernel->provenance()->record, trustedPublicKey, where);
        // The decryption key is optional; an empty one skips this check, but the signature check
        // above still applies.
        if (!trustedSourceDecryptionKey.empty())
            checkCudaKernelDecryptionKey(kernel->provenance()->record, trustedSourceDecryptionKey, where);
    }
    // Maps each kernel identity to one replacement, so a kernel used by several nodes or branches
    // ends up as a single shared object and not as several copies. Kernels that may already be
    // compiled are kept as they are.
    std::map<std::string, std::shared_ptr<const CudaKernelExpression>> allowed;
    _outputs = _outputs.withKernelsReplaced([&](const std::shared_ptr<const CudaKernelExpression> &kernel) {
        auto it = allowed.find(kernel->identityKey());
        if (it == allowed.end())
            it = allowed.emplace(kernel->identityKey(), kernel->loadedSourceCompilationAllowed() ? kernel : kernel->withCompilationAllowed())
                     .first;
        return it->second;
    });
    // Saved now because finish() overwrites the hash and both name lists.
    std::string hash = _canonicalHash;
    std::vector<std::string> inputs = _expectedInputNames, outputs = _expectedOutputNames;
    finish();
    _expectedInputNames = inputs;
    _expectedOutputNames = outputs;
    // The permission to compile is not part of the canonical record, so the hash must come out the
    // same. A difference means an error in the program and not in the input, hence
    // std::logic_error.
    if (_canonicalHash != hash)
        throw std::logic_error(where + ": allowing compilation changed the canonical hash.");
}

}  // namespace KavoImplementation

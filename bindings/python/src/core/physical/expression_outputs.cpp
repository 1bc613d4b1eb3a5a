// kavo.physical: Outputs, ExpressionDefinition and the module functions outputs, if_else and
// if_elif_else.

#include "core/physical/CudaKernelSourceRecords.h"
#include "core/physical/ExpressionArgument.h"
#include "core/physical/ExpressionBinders.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Implementation/Expression/Outputs.h"
#include "Utilities/Common/JsonText.h"

namespace Kavo::PythonBindings {

using KavoImplementation::Expression;
using KavoImplementation::ExpressionDefinition;
using KavoImplementation::Outputs;
using KavoImplementation::parseJsonText;

namespace {

using ElifBranches = std::vector<std::pair<Expression, Outputs>>;

// Exposes named graph outputs and serializable graph definitions to Python, along with module
// functions that build plain and conditional outputs. A dict of expressions becomes an Outputs
// object, which can be turned into an ExpressionDefinition and from there into JSON text. Loading
// runs the other way: the shared JSON helper rebuilds a definition, and Outputs.from_json then
// extracts the outputs from it. Both classes thus use one JSON format, and their loading options
// must stay aligned. Most other bindings forward directly to C++ members.
ExpressionDefinition definitionFromJson(const std::string &payload, bool allowUnsafe, const std::string &publicKey,
                                        const std::string &decryptionKey) {
    nlohmann::json document = parseJsonText(payload);
    return ExpressionDefinition::deserialize(document, allowUnsafe, publicKey, decryptionKey);
}

// Flattens the dict into a vector of pairs rather than a map, so the outputs keep the dict's
// insertion order: {"b": x, "a": y} is passed on as b, then a. Dict keys are unique, so a name
// cannot appear twice. An empty dict passes an empty vector on to Expression::outputs.
Outputs moduleOutputs(const nb::dict &outputs) {
    std::vector<std::pair<std::string, Expression>> pairs;
    pairs.reserve(nb::len(outputs));
    for (auto [key, value] : outputs) {
        // The key is converted before the value, so an entry with both wrong reports its key. The
        // conversions stop at the first bad entry, before any Outputs object is built.
        std::string name = castStringArgument(key, "Expression.outputs key", "str");
        pairs.emplace_back(std::move(name), castExpressionArgument(value, "Expression.outputs value"));
    }
    return Expression::outputs(pairs);
}

// Shared by bindings that need the full wording; the module-level functions below carry their own
// shorter text.
const char *kConditionalDoc =
    "Return graph-level conditional outputs.\n\n"
    "The predicate must evaluate to a single BOOLEAN element. Only the selected branch runs, and both branches must "
    "expose identical output names.\n";
const char *kIfElifElseDoc =
    "Return graph-level conditional outputs with ordered elif branches.\n\n"
    "Each elif branch is a (predicate, outputs) pair. Predicates are evaluated in order and only the first matching "
    "branch executes. All branches must expose identical output names.\n";

}  // namespace

// Creates both classes in the given module, then adds the module functions that return Outputs.
void bindOutputsAndDefinitions(nb::module_ &physical) {
    nb::class_<Outputs> outputs(physical, "Outputs");
    setPublicModule(outputs, "kavo.physical");
    // compile is registered by the fused-equation binder.
    outputs.def("to_json", [](const Outputs &self) {
        // Goes through ExpressionDefinition so that the text matches what
        // ExpressionDefinition.to_json writes for the same graph. Calling dump without an argument
        // gives compact JSON with no line breaks.
        return ExpressionDefinition::fromOutputs(self).architectureJsonWithCudaKernelManifestSignature().dump();
    });
    // Loaded kernel source is not allowed by default; a caller has to opt in through the flag.
    // Argument names and defaults mirror ExpressionDefinition.from_json and should change together
    // with it.
    outputs.def_static(
        "from_json",
        [](const std::string &payload, bool allowUnsafe, const std::string &publicKey, const std::string &decryptionKey) {
            // The definition is held in a named local so it stays alive while its outputs are
            // converted on the next line.
            ExpressionDefinition definition = definitionFromJson(payload, allowUnsafe, publicKey, decryptionKey);
            return Outputs::fromPhysicalOutputs(definition.getOutputs());
        },
        nb::arg("payload"), nb::arg("allow_unsafe_loaded_cuda_kernel_source") = false,
        nb::arg("trusted_cuda_kernel_public_key") = "", nb::arg("trusted_cuda_kernel_source_decryption_key") = "");
    outputs.def("output_names", &Outputs::getOutputNames);
    outputs.def_static("conditional", &Outputs::conditional, nb::arg("predicate"), nb::arg("then_outputs"),
                       nb::arg("else_outputs"), kConditionalDoc);
    // An alias of conditional, and the module-level if_else binds the same function too, so a
    // change to Outputs::conditional shows up under three Python names. Taking its address without
    // a cast works as long as it has no overloads.
    outputs.def_static("if_else", &Outputs::conditional, nb::arg("predicate"), nb::arg("then_outputs"),
                       nb::arg("else_outputs"));
    // Branch order matters: if the first predicate is false and two elif predicates are both true,
    // the earlier elif is the one that runs.
    outputs.def_static("if_elif_else", &Outputs::ifElifElse, nb::arg("predicate"), nb::arg("then_outputs"),
                       nb::arg("elif_branches"), nb::arg("else_outputs"), kIfElifElseDoc);

    nb::class_<ExpressionDefinition> definition(physical, "ExpressionDefinition");
    setPublicModule(definition, "kavo.physical");
    definition.def_static("from_outputs", &ExpressionDefinition::fromOutputs, nb::arg("outputs"));
    definition.def("to_json", [](const ExpressionDefinition &self) {
        return self.architectureJsonWithCudaKernelManifestSignature().dump();
    });
    // Binds the helper directly, since no conversion to Outputs is needed here.
    definition.def_static("from_json", &definitionFromJson, nb::arg("payload"),
                          nb::arg("allow_unsafe_loaded_cuda_kernel_source") = false,
                          nb::arg("trusted_cuda_kernel_public_key") = "",
                          nb::arg("trusted_cuda_kernel_source_decryption_key") = "");
    // Returns the source records as a Python list, while cuda_kernel_source_info_json gives source
    // information as JSON text indented by two spaces for reading.
    definition.def("cuda_kernel_source_info", [](const ExpressionDefinition &self) {
        return cudaKernelSourceRecordsToList(self.cudaKernelSourceInfo());
    });
    definition.def("cuda_kernel_sources", &ExpressionDefinition::cudaKernelSources);
    definition.def("cuda_kernel_source_info_json",
                   [](const ExpressionDefinition &self) { return self.cudaKernelSourceInfoJson().dump(2); });
    definition.def("cuda_kernel_signing_public_keys", &ExpressionDefinition::cudaKernelSigningPublicKeys);
    definition.def("cuda_kernel_out_of_band_keys", [](const ExpressionDefinition &self) {
        return cudaKernelTrustedKeysToList(self.cudaKernelOutOfBandKeys());
    });
    // The public key has no default here, unlike in from_json, so a caller must pass one
    // explicitly; the decryption key may be left out.
    definition.def("allow_unsafe_loaded_cuda_kernel_source_compilation",
                   &ExpressionDefinition::allowUnsafeLoadedCudaKernelSourceCompilation,
                   nb::arg("trusted_cuda_kernel_public_key"), nb::arg("trusted_cuda_kernel_source_decryption_key") = "");
    definition.def_prop_ro("has_cuda_kernel_expressions", &ExpressionDefinition::hasCudaKernelExpressions);
    // The lambda's deduced return type drops any reference, so Python receives a value converted
    // on each read and changing it does not alter the definition. The other lambda-based
    // properties work the same way.
    definition.def_prop_ro("expected_input_names",
                           [](const ExpressionDefinition &self) { return self.getExpectedInputNames(); });
    definition.def_prop_ro("expected_output_names",
                           [](const ExpressionDefinition &self) { return self.getExpectedOutputNames(); });
    definition.def_prop_ro("canonical_hash", [](const ExpressionDefinition &self) { return self.getCanonicalHash(); });

    // The parameter is an nb::dict, so nanobind rejects other mapping types before moduleOutputs
    // runs.
    physical.def("outputs", &moduleOutputs, nb::arg("outputs"),
                 "Name the results of an expression graph.\n\n"
                 "Parameters\n----------\noutputs : dict[str, kavo.physical.Expression]\n"
                 "    A mapping from output names to expressions, which must all belong to the same graph.\n\n"
                 "Returns\n-------\nkavo.physical.Outputs\n"
                 "    A terminal multi-output graph that can be compiled together.\n");
    physical.def("if_else", &Outputs::conditional, nb::arg("predicate"), nb::arg("then_outputs"), nb::arg("else_outputs"),
                 "Return conditional outputs chosen at run time by a scalar BOOLEAN predicate.\n\n"
                 "then_outputs and else_outputs are the two branch Outputs objects; only the selected branch runs.\n");
    physical.def("if_elif_else", &Outputs::ifElifElse, nb::arg("predicate"), nb::arg("then_outputs"),
                 nb::arg("elif_branches"), nb::arg("else_outputs"),
                 "Return conditional outputs with ordered elif branches.\n\n"
                 "Each elif branch is a (predicate, outputs) pair. Predicates are evaluated in order and only the first "
                 "matching branch executes.\n");
}

}  // namespace Kavo::PythonBindings

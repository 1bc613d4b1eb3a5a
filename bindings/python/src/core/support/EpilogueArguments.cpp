/*
 * Converts the epilogue arguments of a call into C++ values, with None accepted for each optional
 * one. Errors name the argument, and for the inputs dict also the entry at fault.
 */
#include "core/support/EpilogueArguments.h"

#include "core/physical/ExpressionArgument.h"
#include "core/support/ArgumentCasting.h"

namespace Kavo::PythonBindings {

std::optional<KavoImplementation::Expression> castEpilogueArgument(nb::handle epilogue, std::string_view displayName) {
    if (epilogue.is_none())
        return std::nullopt;
    return loadExpressionArgument(epilogue, keywordContext(displayName, "epilogue"), "kavo.physical.Expression or None", false);
}

// None and an empty dict give the same empty result.
EpilogueInputs castEpilogueInputsArgument(nb::handle epilogueInputs, std::string_view displayName) {
    EpilogueInputs inputs;
    if (epilogueInputs.is_none())
        return inputs;
    const std::string context = keywordContext(displayName, "epilogue_inputs");
    nb::dict dict = castDictArgument(epilogueInputs, context, "dict[str, kavo.Tensor] or None");
    inputs.reserve(dict.size());
    size_t position = 0;
    for (auto [key, value] : dict) {
        // A bad key has no usable name yet, so it is reported by position: in {"a": t, 3: t} the
        // context ends in "key[1]". Values are reported by their key instead.
        std::string name = castStringArgument(key, context + " key[" + std::to_string(position) + "]", "str");
        Tensor tensor = castTensorArgument(value, context + "[" + name + "]", "kavo.Tensor");
        inputs.emplace_back(std::move(name), std::move(tensor));
        ++position;
    }
    return inputs;
}

// The types arrive as output, then compute, but Expression::input takes compute first.
KavoImplementation::Expression epilogueInputExpression(const std::string &name, nb::handle outputDType,
                                                       nb::handle computeDType, std::string_view displayName) {
    std::optional<DataType> output = castOptionalDataTypeArgument(outputDType, displayName, "output_dtype");
    std::optional<DataType> compute = castOptionalDataTypeArgument(computeDType, displayName, "compute_dtype");
    return KavoImplementation::Expression::input(name, compute, output);
}

}  // namespace Kavo::PythonBindings

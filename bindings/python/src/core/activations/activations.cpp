// kavo.activations: the Activation base and the twenty-two activation classes. Every class
// constructs in __new__ through its framework builder; __init__ only re-checks the arguments.

#include "core/activations/ActivationBinders.h"
#include "core/physical/ExpressionArgument.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/Binders.h"
#include "core/support/EpilogueArguments.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

namespace Kavo::PythonBindings {

namespace {

using KavoImplementation::Expression;

// Registers the base type that the concrete classes inherit from, so to_expression and both
// add_to_network overloads are available on each of them. No __new__ or __init__ is defined here.
void bindActivationBase(nb::module_ &activations) {
    nb::class_<Activation> activation(activations, "Activation");
    setPublicModule(activation, "kavo.activations");
    activation.def(
        "to_expression", [](const Activation &self, const Expression &input) { return self.toExpression(input); },
        nb::arg("input"), "Return an expression equivalent to applying this activation to the supplied expression.");
    // Static, because the input name comes from Activation::epilogueNames() and not from an
    // instance: an epilogue can be written before any activation is built.
    activation.def_static(
        "epilogue_input",
        [](nb::handle outputDType, nb::handle computeDType) {
            return epilogueInputExpression(Activation::epilogueNames().primaryInputName, outputDType, computeDType,
                                           "Activation.epilogue_input");
        },
        nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
        "Return the primary tensor input expression expected by an activation epilogue.");
    activation.def_static(
        "epilogue_aux_input",
        [](const std::string &name, nb::handle outputDType, nb::handle computeDType) {
            // Both dtypes are cast before the name is checked, so a call with a bad dtype and a
            // bad name reports the dtype. The method name and argument name are passed along for
            // the error text.
            std::optional<DataType> output = castOptionalDataTypeArgument(outputDType, "Activation.epilogue_aux_input", "output_dtype");
            std::optional<DataType> compute =
                castOptionalDataTypeArgument(computeDType, "Activation.epilogue_aux_input", "compute_dtype");
            // The result is not used, so a bad name can be refused only by an exception, which
            // must come before the expression is made.
            Activation::validateEpilogueAuxInputName(name);
            // The order flips here: Python passes output_dtype then compute_dtype, while
            // Expression::input takes compute first and output second.
            return Expression::input(name, compute, output);
        },
        nb::arg("name"), nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
        "Return a named auxiliary tensor input expression for an activation epilogue.");
    activation.def(
        "add_to_network",
        [](Activation &self, Network &network, const Tensor &featureInput, nb::handle epilogueObject,
           nb::handle epilogueInputsObject) {
            std::optional<Expression> epilogue = castEpilogueArgument(epilogueObject, "Activation.add_to_network");
            EpilogueInputs inputs = castEpilogueInputsArgument(epilogueInputsObject, "Activation.add_to_network");
            // Either argument alone selects the longer call, so epilogue inputs given without an
            // epilogue are still forwarded and not dropped. Both locals are moved from, which is
            // fine because this branch returns at once.
            if (epilogue.has_value() || !inputs.empty())
                return self.addToNetwork(featureInput, &network, std::move(epilogue), std::move(inputs));
            return self.addToNetwork(featureInput, &network);
        },
        nb::arg("network"), nb::arg("feature_input"), nb::arg("epilogue").none() = nb::none(),
        nb::arg("epilogue_inputs").none() = nb::none(),
        "Attach this activation as a standalone expression-backed layer and return its feature output tensor.");
    // A second overload under the same Python name. nanobind tries overloads in the order of
    // registration, so a ragged input gets here after failing to convert to Tensor above. Keep the
    // argument names and defaults of the two in step, or keyword calls would work for one kind of
    // input only.
    activation.def(
        "add_to_network",
        [](Activation &self, Network &network, const RaggedTensor &featureInput, nb::handle epilogueObject,
           nb::handle epilogueInputsObject) {
            std::optional<Expression> epilogue = castEpilogueArgument(epilogueObject, "Activation.add_to_network");
            EpilogueInputs inputs = castEpilogueInputsArgument(epilogueInputsObject, "Activation.add_to_network");
            if (epilogue.has_value() || !inputs.empty())
                return self.addToNetwork(featureInput, &network, std::move(epilogue), std::move(inputs));
            return self.addToNetwork(featureInput, &network);
        },
        nb::arg("network"), nb::arg("feature_input"), nb::arg("epilogue").none() = nb::none(),
        nb::arg("epilogue_inputs").none() = nb::none(),
        "Attach this activation to packed ragged values and preserve the input row partition.");
}

}  // namespace

// The base must come first: nanobind needs Activation registered before a class_ that names it as
// base, otherwise the import fails. The two groups after it do not depend on each other.
void bind_activations(nb::module_ &activations) {
    activations.doc() = "Kavo activations";
    bindActivationBase(activations);
    bindGatedLinearUnits(activations);
    bindPlainActivations(activations);
}

}  // namespace Kavo::PythonBindings

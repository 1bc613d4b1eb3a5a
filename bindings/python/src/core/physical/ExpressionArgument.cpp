/*
 * Converts loosely typed Python arguments into the C++ values that the expression bindings pass
 * on. Each loader tests the accepted Python types in turn, and the order matters where one type is
 * a subclass of another. Values that match no case go to the shared casting helpers or end in a
 * type error.
 */
#include "core/physical/ExpressionArgument.h"

#include "core/support/ArgumentCasting.h"

namespace Kavo::PythonBindings {

using KavoImplementation::DataType;
using KavoImplementation::Expression;

bool isFloatConvertible(nb::handle object) {
    if (!object.is_valid())
        return false;
    double value;
    bool converted = nb::try_cast<double>(object, value, true);
    // A failed conversion can leave a Python exception pending. It is cleared because the answer
    // here is just false, and a leftover exception would surface in some later, unrelated call.
    if (PyErr_Occurred())
        PyErr_Clear();
    return converted;
}

Expression loadExpressionArgument(nb::handle object, std::string_view context, std::string_view expected, bool convert) {
    if (object.is_valid() && nb::isinstance<Expression>(object))
        return nb::cast<const Expression &>(object);
    // The number is converted twice, once as a test and once for its value, so an object's
    // __float__ can run two times.
    if (convert && isFloatConvertible(object))
        return Expression(nb::cast<double>(object));
    raiseArgumentTypeError(context, expected, object);
}

Expression castExpressionArgument(nb::handle object, std::string_view context) {
    return loadExpressionArgument(object, context, "kavo.physical.Expression", false);
}

std::optional<DataType> loadOptionalDataTypeArgument(nb::handle object, std::string_view context) {
    if (!object.is_valid() || object.is_none())
        return std::nullopt;
    return loadDataTypeArgument(object, context, "kavo.DataType or None", false);
}

std::vector<uint64_t> parseReductionAxes(nb::handle axis) {
    if (axis.is_none())
        return {};
    if (PyLong_Check(axis.ptr()))
        return {castUnsignedArgument(axis, "Expression reduction", "axis", "non-negative int")};
    return castUInt64SequenceArgument(axis, "Expression reduction", "axis", "sequence of non-negative ints");
}

std::vector<uint64_t> parseSqueezeAxes(nb::handle squeeze) {
    if (squeeze.is_none())
        return {};
    // Python's bool is a subclass of int, so this test must come before PyLong_Check. In the other
    // order True would be handled as axis 1 and False as axis 0.
    if (PyBool_Check(squeeze.ptr()))
        return squeeze.is(Py_True) ? std::vector<uint64_t>{KavoImplementation::SQUEEZE_ALL_AXES} : std::vector<uint64_t>{};
    if (PyLong_Check(squeeze.ptr()))
        return {castUnsignedArgument(squeeze, "Expression.reshape_like", "squeeze", "non-negative int")};
    return castUInt64SequenceArgument(squeeze, "Expression.reshape_like", "squeeze", "sequence of non-negative ints");
}

nb::tuple expressionPairToTuple(std::pair<Expression, Expression> pair) {
    return nb::make_tuple(nb::cast(std::move(pair.first)), nb::cast(std::move(pair.second)));
}

}  // namespace Kavo::PythonBindings

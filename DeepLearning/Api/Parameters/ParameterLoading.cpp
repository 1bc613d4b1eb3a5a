/*
 * Turns saved JSON descriptions back into initializer and constraint objects. Both loaders read a
 * type string through one shared field lookup, compare it with the names they know, and then read
 * whatever further fields that type needs. A missing field or an unknown name ends in a
 * runtime_error whose message says what was wrong.
 */
#include "DeepLearning/Api/Parameters/ParameterLoading.h"

#include <stdexcept>

#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Initializers/UniformRandom.h"

namespace Kavo {
namespace {

// The result refers into description, so it is valid only while that object lives. A field of the
// wrong JSON type passes here; the caller's get then throws nlohmann's own exception instead of a
// runtime_error.
const nlohmann::json &field(const nlohmann::json &description, const char *name, const char *what) {
    if (!description.is_object() || !description.contains(name))
        throw std::runtime_error(std::string("Saved network architecture: a ") + what + " lacks its \"" + name + "\".");
    return description.at(name);
}

}  // namespace

std::shared_ptr<Initializer> initializerFromArchitectureJson(const nlohmann::json &description) {
    const std::string type = field(description, "initializer_type", "parameter initializer").get<std::string>();
    if (type == "glorot") {
        const std::string mode = field(description, "mode", "Glorot initializer").get<std::string>();
        if (mode != "uniform" && mode != "normal")
            throw std::runtime_error("Saved network architecture: unknown Glorot mode \"" + mode + "\".");
        // The check above leaves two modes, so anything but "uniform" is "normal" here.
        return std::make_shared<Glorot>(mode == "uniform" ? Glorot::Mode::UNIFORM : Glorot::Mode::NORMAL);
    }
    if (type == "uniform_random") {
        UniformRandom::Builder builder;
        builder.minValue(field(description, "min_value", "UniformRandom initializer").get<float>());
        builder.maxValue(field(description, "max_value", "UniformRandom initializer").get<float>());
        return builder.build();
    }
    throw std::runtime_error("Saved network architecture: unknown initializer type \"" + type + "\".");
}

// The strings equal what each constraint's getConstraintType returns, so a new constraint class
// needs its own branch here, or loading it throws.
std::shared_ptr<ParameterConstraint> constraintFromArchitectureJson(const nlohmann::json &description) {
    const std::string type = field(description, "constraint_type", "parameter constraint").get<std::string>();
    if (type == "non_negative")
        return std::make_shared<NonNegativeParameterConstraint>();
    if (type == "non_positive")
        return std::make_shared<NonPositiveParameterConstraint>();
    if (type == "min")
        return std::make_shared<MinParameterConstraint>(field(description, "min_value", "min constraint").get<double>());
    if (type == "max")
        return std::make_shared<MaxParameterConstraint>(field(description, "max_value", "max constraint").get<double>());
    if (type == "min_max")
        return std::make_shared<MinMaxParameterConstraint>(field(description, "min_value", "min-max constraint").get<double>(),
                                                           field(description, "max_value", "min-max constraint").get<double>());
    throw std::runtime_error("Saved network architecture: unknown parameter constraint type \"" + type + "\".");
}

}  // namespace Kavo

// Optimizers in saved networks: the class name and every hyperparameter, enough to rebuild an
// equal optimizer (its state is saved separately, beside each parameter).

#include "DeepLearning/Api/Optimizers/OptimizerSerialization.h"

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Optimizers/ASGD.h"
#include "DeepLearning/Api/Optimizers/Adadelta.h"
#include "DeepLearning/Api/Optimizers/Adafactor.h"
#include "DeepLearning/Api/Optimizers/Adagrad.h"
#include "DeepLearning/Api/Optimizers/Adam.h"
#include "DeepLearning/Api/Optimizers/AdamW.h"
#include "DeepLearning/Api/Optimizers/Adamax.h"
#include "DeepLearning/Api/Optimizers/Lamb.h"
#include "DeepLearning/Api/Optimizers/Lars.h"
#include "DeepLearning/Api/Optimizers/NAdam.h"
#include "DeepLearning/Api/Optimizers/RAdam.h"
#include "DeepLearning/Api/Optimizers/RMSprop.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Api/Optimizers/Muon.h"
#include "Utilities/Common/Strings.h"

namespace Kavo {
namespace {

using KavoImplementation::floatToString;

// Serves error messages, so it avoids throwing over a malformed description: if j is no object, or
// its "optimizer" is absent or not a string, the result is "<unknown>" and the caller's message
// still gets out.
std::string className(const nlohmann::json &j) {
    const nlohmann::json *name = j.is_object() && j.contains("optimizer") ? &j.at("optimizer") : nullptr;
    return name != nullptr && name->is_string() ? name->get<std::string>() : std::string("<unknown>");
}

// The common exit for a field that is present but unusable; a missing one is reported by field()
// as a std::runtime_error. Since this does not return, the conversions after each test see only
// values that passed it.
[[noreturn]] void refuseField(const nlohmann::json &j, const char *name, const std::string &why) {
    throw SavedFieldError("field \"" + std::string(name) + "\" of the saved " + className(j) + " optimizer " + why);
}

// A saved setting read as the type of the optimizer's member: a value of another JSON type, or a
// number the member cannot hold, is refused naming the field.
template <typename T>
T field(const nlohmann::json &j, const char *name) {
    // contains is false for anything but an object, so a description of the wrong shape also ends
    // here. No default is filled in, because the rebuilt optimizer could then differ from the
    // saved one without notice.
    if (!j.contains(name))
        throw std::runtime_error("Saved optimizer " + className(j) + " lacks its \"" + name + "\".");
    const nlohmann::json &value = j.at(name);
    // The branch is chosen at compile time. bool must come first: it counts as an unsigned
    // integral type in C++, so the last branch would accept it and then refuse true and false as
    // non-integers.
    if constexpr (std::is_same_v<T, bool>) {
        // Numbers are not taken as booleans, so a saved 0 or 1 is refused.
        if (!value.is_boolean())
            refuseField(j, name, "is not true or false (type must be boolean, but is " + std::string(value.type_name()) + "): " + value.dump());
        return value.get<bool>();
    } else if constexpr (std::is_floating_point_v<T>) {
        // is_number also holds for integers, so a saved 1 is read as 1.0.
        if (!value.is_number())
            refuseField(j, name, "is not a number (type must be number, but is " + std::string(value.type_name()) + "): " + value.dump());
        const double number = value.get<double>();
        // Tested as double before narrowing, because converting a finite double outside the
        // target's range is undefined. For example, 1e39 is refused for a float, whose maximum is
        // about 3.4e38, but accepted for a double. NaN and infinity skip this test, as they have
        // float counterparts.
        if (std::isfinite(number) && std::fabs(number) > static_cast<double>(std::numeric_limits<T>::max()))
            refuseField(j, name, "holds " + value.dump() + ", beyond the range of its type");
        return static_cast<T>(number);
    } else {
        // Keeps field<int> and other signed types from compiling, since the test and the message
        // below assume a lower bound of 0.
        static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>);
        // The unsigned test must come first, so that -1 or 2.5 is never converted to uint64_t. The
        // comparison is made in 64 bits: 4294967296 is refused for uint32_t, where a direct cast
        // would have wrapped it to 0.
        if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<T>::max())
            refuseField(j, name, "holds " + value.dump() + ", which is not an integer from 0 to " +
                                     std::to_string(std::numeric_limits<T>::max()));
        return static_cast<T>(value.get<uint64_t>());
    }
}

// The checks the constructors of the Python API make of each setting, in their words, made again
// of a saved optimizer before it is rebuilt. Written so that NaN fails them, as it fails the
// builders' own checks.
enum class Rule { POSITIVE, NON_NEGATIVE, UNIT_INTERVAL, AT_LEAST_ONE, FINITE };
// The two names can differ: Sgd saves initialLearningRate, while its constructor argument is
// initial_learning_rate. Keeping both lets a message name the saved field and the setting a user
// would recognize.
struct SettingRule {
    const char *field;     // in the saved description
    const char *argument;  // in the constructor and its messages
    Rule rule;
};

// Keyed by the same class names as codecs(). A new optimizer needs an entry in both tables,
// because checkSettings passes over a class it does not find here. Boolean settings and Muon's
// numIterations are left out, since these rules read each value as a double.
const std::map<std::string, std::vector<SettingRule>> &settingRules() {
    constexpr Rule P = Rule::POSITIVE, N = Rule::NON_NEGATIVE, U = Rule::UNIT_INTERVAL;
    // Built on the first call and kept, so the iterator that checkSettings gets from one call can
    // be compared with end() from another.
    static const std::map<std::string, std::vector<SettingRule>> rules = {
        {"Sgd", {{"initialLearningRate", "initial_learning_rate", P}, {"decay", "decay", U}, {"momentum", "momentum", N}}},
        {"ASGD", {{"alpha", "alpha", P}, {"lambd", "lambd", N}, {"power", "power", N}, {"t0", "t0", Rule::AT_LEAST_ONE},
                  {"weightDecay", "weight_decay", N}}},
        {"Adam", {{"alpha", "alpha", P}, {"beta1", "beta1", U}, {"beta2", "beta2", U}, {"epsilon", "epsilon", P}}},
        {"AdamW", {{"alpha", "alpha", P}, {"beta1", "beta1", U}, {"beta2", "beta2", U}, {"epsilon", "epsilon", P},
                   {"weightDecay", "weight_decay", N}}},
        {"Adamax", {{"alpha", "alpha", P}, {"beta1", "beta1", U}, {"beta2", "beta2", U}, {"epsilon", "epsilon", P}}},
        {"NAdam", {{"alpha", "alpha", P}, {"beta1", "beta1", U}, {"beta2", "beta2", U}, {"epsilon", "epsilon", P}}},
        {"RAdam", {{"alpha", "alpha", P}, {"beta1", "beta1", U}, {"beta2", "beta2", U}, {"epsilon", "epsilon", P}}},
        {"Lamb", {{"alpha", "alpha", P}, {"beta1", "beta1", U}, {"beta2", "beta2", U}, {"epsilon", "epsilon", P},
                  {"weightDecay", "weight_decay", N}, {"trustRatioEpsilon", "trust_ratio_epsilon", P}}},
        {"Adagrad", {{"alpha", "alpha", P}, {"epsilon", "epsilon", P}}},
        {"Adadelta", {{"alpha", "alpha", P}, {"rho", "rho", U}, {"epsilon", "epsilon", P}}},
        {"RMSprop", {{"alpha", "alpha", P}, {"rho", "rho", U}, {"epsilon", "epsilon", P}}},
        {"Adafactor", {{"alpha", "alpha", P}, {"beta2", "beta2", U}, {"epsilon", "epsilon", P}, {"weightDecay", "weight_decay", N}}},
        {"Lars", {{"alpha", "alpha", P}, {"momentum", "momentum", N}, {"weightDecay", "weight_decay", N},
                  {"trustCoefficient", "trust_coefficient", P}, {"epsilon", "epsilon", P}}},
        {"Muon", {{"alpha", "alpha", P}, {"beta", "beta", U}, {"epsilon", "epsilon", P}, {"weightDecay", "weight_decay", N},
                  {"coefficientA", "coefficient_a", Rule::FINITE}, {"coefficientB", "coefficient_b", Rule::FINITE},
                  {"coefficientC", "coefficient_c", Rule::FINITE}}},
    };
    return rules;
}

// Runs before the codec's read, which assigns members directly and so bypasses the checks a
// builder would make.
void checkSettings(const std::string &name, const nlohmann::json &j) {
    auto rules = settingRules().find(name);
    if (rules == settingRules().end())
        return;
    // Rules are tried in table order and the first broken one throws, so a message names a single
    // setting.
    for (const SettingRule &rule : rules->second) {
        // Read as double because the rules serve float settings and Muon's double coefficients
        // alike. A ruled field that is missing or not a number is already refused here by field().
        const double value = field<double>(j, rule.field);
        const std::string argument = rule.argument;
        std::string problem;
        // An empty problem means the rule holds. The upper bound of UNIT_INTERVAL is exclusive for
        // a reason: a beta1 of exactly 1 would make NAdam's divisor 1 - beta1^t zero.
        switch (rule.rule) {
            case Rule::POSITIVE: problem = value > 0.0 ? "" : argument + " must be > 0"; break;
            case Rule::NON_NEGATIVE: problem = value >= 0.0 ? "" : argument + " must be >= 0"; break;
            case Rule::AT_LEAST_ONE: problem = value >= 1.0 ? "" : argument + " must be >= 1"; break;
            case Rule::UNIT_INTERVAL: problem = value >= 0.0 && value < 1.0 ? "" : "assertion 0 <= " + argument + " < 1 failed"; break;
            case Rule::FINITE: problem = std::isfinite(value) ? "" : argument + " must be finite"; break;
        }
        // For an Sgd with decay 1 the reason reads "is refused: Sgd builder: assertion 0 <= decay
        // < 1 failed. decay: " followed by the value.
        if (!problem.empty())
            refuseField(j, rule.field, "is refused: " + name + " builder: " + problem + ". " + argument + ": " +
                                           floatToString(static_cast<float>(value)));
    }
    // Checked apart from the table because it must be a whole number: field<uint32_t> refuses 2.5
    // and -1, and this line refuses 0. Testing the name first keeps other classes from being asked
    // for a field they do not save.
    if (name == "Muon" && field<uint32_t>(j, "numIterations") == 0)
        refuseField(j, "numIterations", "is refused: Muon builder: num_iterations must be > 0.");
}

// The two directions of one class's saved form, which must agree on their keys. A key that is only
// written is ignored on loading, while a required key that is only read makes every newly saved
// description fail to load.
struct OptimizerCodec {
    // Adds settings to an object that already holds the class name under "optimizer", so no
    // setting may use that key.
    std::function<void(const Optimizer &, nlohmann::json &)> write;
    // Expects a description that has passed checkSettings; by itself it checks only presence, type
    // and range.
    std::function<std::shared_ptr<Optimizer>(const nlohmann::json &)> read;
};

// The keys must equal what getClassName() returns, since saving looks a codec up by that name and
// loading by the name saved. The functions in the table run only after it is built, so Muon's
// entry can come back here for its fallback.
const std::map<std::string, OptimizerCodec> &codecs() {
    static const std::map<std::string, OptimizerCodec> table = {
    {"ASGD",
     {[](const Optimizer &optimizer, nlohmann::json &j) {
             // The lookup went by name, so the cast confirms the actual type: an unrelated class
             // returning the same name would cause std::bad_cast instead of being read as the
             // wrong object.
             const auto &typed = dynamic_cast<const ASGD &>(optimizer);
             // A float is stored in JSON as a double, which holds it exactly: 0.9f becomes
             // 0.8999999761581421, and casting that back gives the same float. The settings thus
             // survive a save and load unchanged.
             j["alpha"] = typed.alpha;
             j["lambd"] = typed.lambd;
             j["power"] = typed.power;
             j["t0"] = typed.t0;
             j["weightDecay"] = typed.weightDecay;
         },
      [](const nlohmann::json &j) -> std::shared_ptr<Optimizer> {
             // Starts from a default-constructed object and overwrites each setting listed here. A
             // member added to the class but not to this entry would silently come back at its
             // default.
             auto typed = std::make_shared<ASGD>();
             typed->alpha = field<float>(j, "alpha");
             typed->lambd = field<float>(j, "lambd");
             typed->power = field<float>(j, "power");
             typed->t0 = field<float>(j, "t0");
             typed->weightDecay = field<float>(j, "weightDecay");
             return typed;
         }}},
    {"Adadelta",
     {[](const Optimizer &optimizer, nlohmann::json &j) {
             const auto &typed = dynamic_cast<const Adadelta &>(optimizer);
             j["alpha"] = typed.alpha;
             j["rho"] = typed.rho;
             j["epsilon"] = typed.epsilon;
         },
      [](const nlohmann::json &j) -> std::shared_ptr<Optimizer> {
             auto typed = std::make_shared<Adadelta>();
             typed->alpha = field<float>(j, "alpha");
             typed->rho = field<float>(j, "rho");
             typed->epsilon = field<float>(j, "epsilon");
             return typed;
         }}},
    {"Adafactor",
     {[](const Optimizer &optimizer, nlohmann::json &j) {
             const auto &typed = dynamic_cast<const Adafactor &>(optimizer);
             j["alpha"] = typed.alpha;
             j["beta2"] = typed.beta2;
             j["epsilon"] = typed.epsilon;
             j["weightDecay"] = typed.weightDecay;
             // This flag has no entry in settingRules, so the type test in field<bool> is the only
             // check it gets on loading.
             j["factorSecondMoment"] = typed.factorSecondMoment;
         },
      [](const nlohmann::json &j) -> std::shared_ptr<Optimizer> {
             auto typed = std::make_shared<Adafactor>();
             typed->alpha = field<float>(j, "alpha");
             typed->beta2 = field<float>(j, "beta2");
             typed->epsilon = field<float>(j, "epsilon");
             typed->weightDecay = field<float>(j, "weightDecay");
             typed->factorSecondMoment = field<bool>(j, "factorSecondMoment");
             return typed;
         }}},
    {"Adagrad",
     {[](const Optimizer &optimizer, nlohmann::json &j) {
             const auto &typed = dynamic_cast<const Adagrad &>(optimizer);
             j["alpha"] = typed.alpha;
             j["epsilon"] = typed.epsilon;
         },
      [](const nlohmann::json &j) -> std::shared_ptr<Optimizer> {
             auto typed = std::make_shared<Adagrad>();
             typed->alpha = field<float>(j, "alpha");
             typed->epsilon = field<float>(j, "epsilon");
             return typed;
         }}},
    {"Adam",
     {[](const Optimizer &optimizer, nlohmann::json &j) {
             const auto &typed = dynamic_cast<const Adam &>(optimizer);
             j["alpha"] = typed.alpha;
             j["beta1"] = typed.beta1;
             j["beta2"] = typed.beta2;
             j["epsilon"] = typed.epsilon;
             j["amsgrad"] = typed.amsgrad;
         },
      [](const nlohmann::json &j) -> std::shared_ptr<Optimizer> {
             auto typed = std::make_shared<Adam>();
             typed->alpha = field<float>(j, "alpha");
             typed->beta1 = field<float>(j, "beta1");
             typed->beta2 = field<float>(j, "beta2");
             typed->epsilon = field<float>(j, "epsilon");
             // Required like the numeric settings: a description without "amsgrad" is refused
             // rather than read as false.
             typed->amsgrad = field<bool>(j, "amsgrad");
             return typed;
         }}},
    {"AdamW",
     {[](const Optimizer &optimizer, nlohmann::json &j) {
             const auto &typed = dynamic_cast<const AdamW &>(optimizer);
             j["alpha"] = typed.alpha;
             j["beta1"] = typed.beta1;
             j["beta2"] = typed.beta2;
             j["epsilon"] = typed.epsilon;
             j["weightDecay"] = typed.weightDecay;
         },
      [](const nlohmann::json &j) -> std::shared_ptr<Optimizer> {
             // Keys that are not asked for are ignored, so an extra "amsgrad" in an AdamW
             // description would have no effect and raise no error.
             auto typed = std::make_shared<AdamW>();
             typed->alpha = field<float>(j, "alpha");
             typed->beta1 = field<float>(j, "beta1");
             typed->beta2 = field<float>(j, "beta2");
             typed->epsilon = field<float>(j, "epsilon");
             typed->weightDecay = field<float>(j, "weightDecay");
             return typed;
         }}},
    {"Adamax",
     {[](const Optimizer &optimizer, nlohmann::json &j) {
             const auto &typed = dynamic_cast<const Adamax &>(optimizer);
             j["alpha"] = typed.alpha;
             j["beta1"] = typed.beta1;
             j["beta2"] = typed.beta2;
             j["epsilon"] = typed.epsilon;
         },
      [](const nlohmann::json &j) -> std::shared_ptr<Optimizer> {
             auto typed = std::make_shared<Adamax>();
             typed->alpha = field<float>(j, "alpha");
             typed->beta1 = field<float>(j, "beta1");
             typed->beta2 = field<float>(j, "beta2");
             typed->epsilon = field<float>(j, "epsilon");
             return typed;
         }}},
    {"Lamb",
     {[](const Optimizer &optimizer, nlohmann::json &j) {
             const auto &typed = dynamic_cast<const Lamb &>(optimizer);
             j["alpha"] = typed.alpha;
             j["beta1"] = typed.beta1;
             j["beta2"] = typed.beta2;
             j["epsilon"] = typed.epsilon;
             j["weightDecay"] = typed.weightDecay;
             // Saved beside epsilon under a key of its own, because the two are separate settings;
             // settingRules requires each to be greater than 0.
             j["trustRatioEpsilon"] = typed.trustRatioEpsilon;
         },
      [](const nlohmann::json &j) -> std::shared_ptr<Optimizer> {
             auto typed = std::make_shared<Lamb>();
             typed->alpha = field<float>(j, "alpha");
             typed->beta1 = field<float>(j, "beta1");
             typed->beta2 = field<float>(j, "beta2");
             typed->epsilon = field<float>(j, "epsilon");
             typed->weightDecay = field<float>(j, "weightDecay");
             typed->trustRatioEpsilon = field<float>(j, "trustRatioEpsilon");
             return typed;
         }}},
    {"Lars",
     {[](const Optimizer &optimizer, nlohmann::json &j) {
             const auto &typed = dynamic_cast<const Lars &>(optimizer);
             j["alpha"] = typed.alpha;
             j["momentum"] = typed.momentum;
             j["weightDecay"] = typed.weightDecay;
             j["trustCoefficient"] = typed.trustCoefficient;
             j["epsilon"] = typed.epsilon;
             // Nesterov momentum is an independent flag here, so it must be saved even when
             // momentum is 0 for the rebuilt optimizer to be equal.
             j["useNesterovMomentum"] = typed.useNesterovMomentum;
         },
      [](const nlohmann::json &j) -> std::shared_ptr<Optimizer> {
             auto typed = std::make_shared<Lars>();
             typed->alpha = field<float>(j, "alpha");
             typed->momentum = field<float>(j, "momentum");
             typed->weightDecay = field<float>(j, "weightDecay");
             typed->trustCoefficient = field<float>(j, "trustCoefficient");
             typed->epsilon = field<float>(j, "epsilon");
             typed->useNesterovMomentum = field<bool>(j, "useNesterovMomentum");
             return typed;
         }}},
    {"NAdam",
     {[](const Optimizer &optimizer, nlohmann::json &j) {
             const auto &typed = dynamic_cast<const NAdam &>(optimizer);
             // Values are written even when they equal the class defaults, so a later change to
             // DEFAULT_ALPHA or the other constants would not alter networks already saved.
             j["alpha"] = typed.alpha;
             j["beta1"] = typed.beta1;
             j["beta2"] = typed.beta2;
             j["epsilon"] = typed.epsilon;
         },
      [](const nlohmann::json &j) -> std::shared_ptr<Optimizer> {
             auto typed = std::make_shared<NAdam>();
             typed->alpha = field<float>(j, "alpha");
             typed->beta1 = field<float>(j, "beta1");
             typed->beta2 = field<float>(j, "beta2");
             // The builder's KAVO_CHECK calls do not run on this path; the NAdam row of
             // settingRules stands in for them, with the same bounds on all four settings.
             typed->epsilon = field<float>(j, "epsilon");
             return typed;
         }}},
    {"RAdam",
     {[](const Optimizer &optimizer, nlohmann::json &j) {
             const auto &typed = dynamic_cast<const RAdam &>(optimizer);
             j["alpha"] = typed.alpha;
             j["beta1"] = typed.beta1;
             j["beta2"] = typed.beta2;
             j["epsilon"] = typed.epsilon;
         },
      [](const nlohmann::json &j) -> std::shared_ptr<Optimizer> {
             auto typed = std::make_shared<RAdam>();
             typed->alpha = field<float>(j, "alpha");
             typed->beta1 = field<float>(j, "beta1");
             typed->beta2 = field<float>(j, "beta2");
             typed->epsilon = field<float>(j, "epsilon");
             return typed;
         }}},
    {"RMSprop",
     {[](const Optimizer &optimizer, nlohmann::json &j) {
             const auto &typed = dynamic_cast<const RMSprop &>(optimizer);
             j["alpha"] = typed.alpha;
             j["rho"] = typed.rho;
             j["epsilon"] = typed.epsilon;
         },
      [](const nlohmann::json &j) -> std::shared_ptr<Optimizer> {
             auto typed = std::make_shared<RMSprop>();
             typed->alpha = field<float>(j, "alpha");
             typed->rho = field<float>(j, "rho");
             typed->epsilon = field<float>(j, "epsilon");
             return typed;
         }}},
    {"Sgd",
     {[](const Optimizer &optimizer, nlohmann::json &j) {
             const auto &typed = dynamic_cast<const Sgd &>(optimizer);
             // The learning rate has a different key here from the "alpha" of the other classes,
             // so code that reads these descriptions cannot count on "alpha" being present.
             j["initialLearningRate"] = typed.initialLearningRate;
             j["decay"] = typed.decay;
             j["momentum"] = typed.momentum;
             j["useNesterovMomentum"] = typed.useNesterovMomentum;
         },
      [](const nlohmann::json &j) -> std::shared_ptr<Optimizer> {
             auto typed = std::make_shared<Sgd>();
             typed->initialLearningRate = field<float>(j, "initialLearningRate");
             typed->decay = field<float>(j, "decay");
             typed->momentum = field<float>(j, "momentum");
             typed->useNesterovMomentum = field<bool>(j, "useNesterovMomentum");
             return typed;
         }}},
    {"Muon",
     {[](const Optimizer &optimizer, nlohmann::json &j) {
             const auto &typed = dynamic_cast<const Muon &>(optimizer);
             j["alpha"] = typed.alpha;
             j["beta"] = typed.beta;
             j["epsilon"] = typed.epsilon;
             j["weightDecay"] = typed.weightDecay;
             j["nesterov"] = typed.nesterov;
             // The orthogonalization options are nested in the object but flat in the JSON, so
             // their keys share one level with Muon's own settings and must not clash with them.
             j["numIterations"] = typed.orthogonalizationOptions.numIterations;
             j["coefficientA"] = typed.orthogonalizationOptions.coefficientA;
             j["coefficientB"] = typed.orthogonalizationOptions.coefficientB;
             j["coefficientC"] = typed.orthogonalizationOptions.coefficientC;
             j["newtonSchulzEpsilon"] = typed.newtonSchulzEpsilon;
             j["transposeTallMatrices"] = typed.transposeTallMatrices;
             // Written only when there is a fallback, so an absent key means none was set. The
             // fallback is saved through the same public function, which gives it a full
             // description with its own "optimizer" name.
             if (typed.fallbackOptimizer)
                 j["fallback_optimizer"] = optimizerArchitectureJson(*typed.fallbackOptimizer);
         },
      [](const nlohmann::json &j) -> std::shared_ptr<Optimizer> {
             auto typed = std::make_shared<Muon>();
             typed->alpha = field<float>(j, "alpha");
             typed->beta = field<float>(j, "beta");
             typed->epsilon = field<float>(j, "epsilon");
             typed->weightDecay = field<float>(j, "weightDecay");
             typed->nesterov = field<bool>(j, "nesterov");
             typed->orthogonalizationOptions.numIterations = field<uint32_t>(j, "numIterations");
             // Read as double, unlike alpha or beta above: going through float would round the
             // coefficients and the rebuilt optimizer would no longer equal the saved one.
             typed->orthogonalizationOptions.coefficientA = field<double>(j, "coefficientA");
             typed->orthogonalizationOptions.coefficientB = field<double>(j, "coefficientB");
             typed->orthogonalizationOptions.coefficientC = field<double>(j, "coefficientC");
             typed->newtonSchulzEpsilon = field<double>(j, "newtonSchulzEpsilon");
             typed->transposeTallMatrices = field<bool>(j, "transposeTallMatrices");
             // Tested first because the key is optional. The nested description goes through the
             // whole loading path, so its class name and settings are checked by the same rules,
             // and a bad fallback stops the loading of the Muon that holds it.
             if (j.contains("fallback_optimizer"))
                 typed->fallbackOptimizer = optimizerFromArchitectureJson(j.at("fallback_optimizer"));
             return typed;
         }}},
    };
    return table;
}

}  // namespace

// Gives a description that optimizerFromArchitectureJson can read back. An optimizer whose class
// has no codec is refused here, at saving time, rather than when the network is loaded.
nlohmann::json optimizerArchitectureJson(const Optimizer &optimizer) {
    auto codec = codecs().find(optimizer.getClassName());
    if (codec == codecs().end())
        throw std::runtime_error("Optimizer " + optimizer.getClassName() + " cannot be saved.");
    // The doubled braces make an object with one key; the codec then adds its settings beside it.
    // The name has to be in place because loading picks the codec by it.
    nlohmann::json j{{"optimizer", optimizer.getClassName()}};
    codec->second.write(optimizer, j);
    return j;
}

// Loads in a fixed order: find the class name, find its codec, check the settings, then build.
// Nothing is constructed until the checks pass, so a refused description leaves no partly filled
// optimizer behind.
std::shared_ptr<Optimizer> optimizerFromArchitectureJson(const nlohmann::json &description) {
    // Each test guards the next: contains must hold before at(), and is_string before the
    // get<std::string>() below. A malformed description therefore gives this message, with its
    // content, instead of a JSON library error.
    if (!description.is_object() || !description.contains("optimizer") || !description.at("optimizer").is_string())
        throw std::runtime_error("Saved optimizer description lacks its \"optimizer\" class: " + description.dump());
    auto codec = codecs().find(description.at("optimizer").get<std::string>());
    if (codec == codecs().end())
        throw std::runtime_error("Saved optimizer class " + description.at("optimizer").get<std::string>() + " is unknown.");
    // Must precede read, which would accept a negative alpha, as that is a valid float. The
    // codec's key is passed as the name, and it equals the saved class name.
    checkSettings(codec->first, description);
    return codec->second.read(description);
}

}  // namespace Kavo

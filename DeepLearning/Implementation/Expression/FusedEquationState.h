#pragma once

// The shared engine state of a FusedEquation (private to the expression engine).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DeepLearning/Implementation/Expression/FusedEquation.h"

namespace KavoImplementation {

struct FusedEquationState {
    std::vector<std::string> inputNames;  // accepted tensor inputs, sorted
    std::vector<std::string> requiredInputNames;
    std::vector<std::string> runtimeScalarNames;
    std::vector<std::string> tensorScalarNames;
    // Conditional equations: one (predicate, outputs) pair per branch, then the else branch.
    std::vector<std::pair<FusedEquation, FusedEquation>> branches;
    std::shared_ptr<FusedEquation> elseBranch;

    std::mutex cacheMutex;
    std::map<std::string, std::shared_ptr<const CompiledPlan>> cache;
};

}  // namespace KavoImplementation

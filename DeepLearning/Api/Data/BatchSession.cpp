/*
 * Supplies the defaults for sessions that declare no fields and accept only the exact tail mode.
 */
#include "DeepLearning/Api/Data/BatchSession.h"

#include <stdexcept>

namespace Kavo {

BatchSession::~BatchSession() = default;

const FieldRequirements &BatchSession::getFieldRequirements() const {
    static const FieldRequirements none;
    return none;
}

void BatchSession::setBatchTailModeForRuntime(BatchTailMode mode) {
    // The implementation goes first: when it throws, _batchTailMode keeps its old value.
    setBatchTailModeForRuntimeImpl(mode);
    _batchTailMode = mode;
}

void BatchSession::setBatchTailModeForRuntimeImpl(BatchTailMode mode) {
    if (mode != BatchTailMode::EXACT_PARTIAL)
        throw std::runtime_error("BatchSession backend does not implement legacy wrapped-tail batching.");
}

}  // namespace Kavo

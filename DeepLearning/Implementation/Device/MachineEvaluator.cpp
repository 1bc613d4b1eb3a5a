/*
 * Describes the virtual GPUs of the process by combining registry data with a topology computed
 * from GPU numbers. The GPU count and the ordered list are fixed at construction, whereas names
 * and memory figures are requested from DeviceRegistry on each call. Overloads without a GPU
 * number use the calling thread's current device.
 */
#include "DeepLearning/Implementation/Device/MachineEvaluator.h"

#include <algorithm>
#include <stdexcept>

#include "DeepLearning/Implementation/Device/DeviceRegistry.h"
#include "DeepLearning/Implementation/Device/ScopedGpu.h"
#include "Utilities/Common/ThreadPool.h"

namespace KavoImplementation {

namespace {
// Synthetic PCI bus ids: 0x10, 0x20, ... in GPU order.
constexpr int busIdStep = 0x10;
// Also the threshold for peer to peer: ranks below it support direct copies.
constexpr int32_t hostRank = 2;
}  // namespace

MachineEvaluator &MachineEvaluator::instance() {
    static MachineEvaluator evaluator;
    return evaluator;
}

MachineEvaluator::MachineEvaluator() : _numGpus(static_cast<uint32_t>(DeviceRegistry::instance().getNumGpus())) {
    for (uint32_t gpu = 0; gpu < _numGpus; ++gpu)
        _orderedGpus.push_back(static_cast<int32_t>(gpu));
}

void MachineEvaluator::requireGpu(int gpuNum) const {
    DeviceRegistry::instance().requireValidPlacement(TensorPlacement(TensorPlacement::MemDevices::GPU, gpuNum));
}

int MachineEvaluator::getCurrentGpuNum() { return ScopedGpu::getActiveDevice(); }

int MachineEvaluator::swapActiveDevice(int newGpuNum) { return ScopedGpu::swapActiveDevice(newGpuNum); }

// Integer division forms the groups: GPUs 0 and 1 give 0, GPUs 1 and 2 differ in pair but share a
// four and give 1, GPUs 3 and 4 give 2. The pair test must come first, because a pair also lies
// within one group of four.
int32_t MachineEvaluator::connectionRank(int32_t a, int32_t b) {
    if (a / 2 == b / 2)
        return 0;
    if (a / 4 == b / 4)
        return 1;
    return hostRank;
}

std::vector<GpuConnectionRanking> MachineEvaluator::getConnectionSpeedRankings(int sourceGpuNum) {
    requireGpu(sourceGpuNum);
    std::vector<GpuConnectionRanking> rankings;
    for (int32_t peer : _orderedGpus) {
        if (peer == sourceGpuNum)
            continue;
        int32_t rank = connectionRank(sourceGpuNum, peer);
        rankings.push_back(GpuConnectionRanking{peer, rank < hostRank, rank});
    }
    // The comparison sees only the rank, so stability keeps equal ranks in GPU order. With 8 GPUs
    // and source 5 the peers come out as 4, 6, 7, 0, 1, 2, 3.
    std::stable_sort(rankings.begin(), rankings.end());
    return rankings;
}

bool MachineEvaluator::isPeerToPeerAvailable(int sourceGpuNum, int destGpuNum) {
    requireGpu(sourceGpuNum);
    requireGpu(destGpuNum);
    return sourceGpuNum == destGpuNum || connectionRank(sourceGpuNum, destGpuNum) < hostRank;
}

std::string MachineEvaluator::getGpuType(int gpuNum) { return DeviceRegistry::instance().getGpuName(gpuNum); }

std::string MachineEvaluator::getGpuType() { return getGpuType(getCurrentGpuNum()); }

int MachineEvaluator::getGpuPciBusId(int gpuNum) {
    requireGpu(gpuNum);
    // GPU 0 gets 16 and GPU 2 gets 48; getGpuNumFromBusId inverts this.
    return (gpuNum + 1) * busIdStep;
}

int MachineEvaluator::getGpuNumFromBusId(int gpuBusId) {
    // Zero needs its own test, since it is a multiple of the step and would map to GPU -1. With 2
    // GPUs, 48 is refused because 48 / 16 = 3 exceeds the count.
    if (gpuBusId <= 0 || gpuBusId % busIdStep != 0 || gpuBusId / busIdStep > static_cast<int>(_numGpus))
        throw std::invalid_argument("No GPU has PCI bus id " + std::to_string(gpuBusId) + ".");
    return gpuBusId / busIdStep - 1;
}

int MachineEvaluator::getAdjacentHigherGpu(int gpuNum) {
    requireGpu(gpuNum);
    // requireGpu has thrown for unknown numbers, so the search succeeds and the increment is
    // valid. A lone GPU is its own neighbour.
    auto position = std::find(_orderedGpus.begin(), _orderedGpus.end(), gpuNum);
    ++position;
    return position == _orderedGpus.end() ? _orderedGpus.front() : *position;
}

int MachineEvaluator::getAdjacentLowerGpu(int gpuNum) {
    requireGpu(gpuNum);
    auto position = std::find(_orderedGpus.begin(), _orderedGpus.end(), gpuNum);
    return position == _orderedGpus.begin() ? _orderedGpus.back() : *(position - 1);
}

// A virtual GPU computes on the process's compute pool: its multiprocessors are the pool's threads.
uint32_t MachineEvaluator::getNumMultiProcessors(int gpuNum) {
    requireGpu(gpuNum);
    return getComputeThreadCount();
}

uint32_t MachineEvaluator::getNumMultiProcessors() { return getNumMultiProcessors(getCurrentGpuNum()); }

uint64_t MachineEvaluator::getTotalGlobalMemBytes(int gpuNum) {
    return DeviceRegistry::instance().getGpuMemoryBudgetBytes(gpuNum);
}

uint64_t MachineEvaluator::getFreeMemBytes(int gpuNum) {
    uint64_t total = getTotalGlobalMemBytes(gpuNum);
    uint64_t inUse = DeviceRegistry::instance().getBytesInUse(TensorPlacement(TensorPlacement::MemDevices::GPU, gpuNum));
    // The values are unsigned, so without this test usage above the budget would wrap to a huge
    // number.
    return inUse >= total ? 0 : total - inUse;
}

}  // namespace KavoImplementation

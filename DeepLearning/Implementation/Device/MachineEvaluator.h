#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KavoImplementation {

// How one GPU reaches a peer: whether direct peer-to-peer copies are supported and a speed rank
// (smaller is faster). Rankings sort by rank.
struct GpuConnectionRanking {
    int32_t peerGpuNum = 0;
    bool isPeerToPeerSupported = false;
    int32_t peerToPeerSpeedRanking = 0;

    bool operator<(const GpuConnectionRanking &other) const {
        return peerToPeerSpeedRanking < other.peerToPeerSpeedRanking;
    }
};

// The process's view of its GPUs. The virtual GPUs are laid out as a fixed synthetic machine:
// GPUs 2k and 2k+1 share a direct link (rank 0), GPUs within the same group of four share a
// switch (rank 1, peer to peer supported), GPUs of different groups go through the host (rank 2,
// no peer to peer). The table is symmetric and the ordered list visits linked GPUs next to
// each other. Unknown GPU numbers throw std::invalid_argument.
class MachineEvaluator {
   public:
    static MachineEvaluator &instance();
    MachineEvaluator();
    ~MachineEvaluator() = default;
    MachineEvaluator(const MachineEvaluator &) = delete;
    MachineEvaluator &operator=(const MachineEvaluator &) = delete;

    const std::vector<int32_t> &getOrderedGpus() const { return _orderedGpus; }
    uint32_t getNumGpus() const { return _numGpus; }

    // The calling thread's current device (see ScopedGpu).
    int getCurrentGpuNum();
    static int swapActiveDevice(int newGpuNum);

    // Every other GPU, fastest first (ties by GPU number).
    std::vector<GpuConnectionRanking> getConnectionSpeedRankings(int sourceGpuNum);
    bool isPeerToPeerAvailable(int sourceGpuNum, int destGpuNum);
    std::string getGpuType(int gpuNum);
    std::string getGpuType();
    int getGpuPciBusId(int gpuNum);
    int getGpuNumFromBusId(int gpuBusId);
    // The next (previous) GPU of the ordered list, wrapping around at its end (start).
    int getAdjacentHigherGpu(int gpuNum);
    int getAdjacentLowerGpu(int gpuNum);
    uint32_t getNumMultiProcessors(int gpuNum);
    uint32_t getNumMultiProcessors();
    uint64_t getTotalGlobalMemBytes(int gpuNum);
    uint64_t getFreeMemBytes(int gpuNum);

    // The speed rank of the connection between two distinct GPUs.
    static int32_t connectionRank(int32_t a, int32_t b);

   private:
    void requireGpu(int gpuNum) const;

    std::vector<int32_t> _orderedGpus;
    uint32_t _numGpus;
};

}  // namespace KavoImplementation

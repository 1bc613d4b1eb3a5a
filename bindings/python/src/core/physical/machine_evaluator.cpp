// kavo.physical.MachineEvaluator and MachineEvaluator.GpuConnectionRanking: the GPUs of this
// machine, their peer connections and an ordering of them.

#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Implementation/Device/MachineEvaluator.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace Kavo::PythonBindings {

using KavoImplementation::GpuConnectionRanking;
using KavoImplementation::MachineEvaluator;

namespace {

// Exposes the machine's GPU queries to Python, together with a small record that describes the
// connection to a peer GPU. The evaluator class is created first, because the record type is then
// hung on it as a nested class. Python gets the evaluator through a static accessor, as no
// constructor is bound, and calls the query methods on that shared object.
void bindGpuConnectionRanking(nb::module_ &physical, nb::handle evaluator) {
    // Creating the class with the module as scope also publishes it as a module attribute, which
    // is removed again at the end of this function.
    nb::class_<GpuConnectionRanking> ranking(physical, "GpuConnectionRanking");
    setPublicModule(ranking, "kavo.physical");
    ranking.def(nb::init<>());
    ranking.def_rw("peer_gpu_num", &GpuConnectionRanking::peerGpuNum);
    ranking.def_rw("is_peer_to_peer_supported", &GpuConnectionRanking::isPeerToPeerSupported);
    ranking.def_rw("peer_to_peer_speed_ranking", &GpuConnectionRanking::peerToPeerSpeedRanking);
    // Python's sorted() and list.sort() need only this operator, so lists of rankings can be
    // ordered with the C++ comparison.
    ranking.def("__lt__", [](const GpuConnectionRanking &a, const GpuConnectionRanking &b) { return a < b; },
                nb::arg("other"));
    ranking.def("__repr__", [](const GpuConnectionRanking &self) {
        // The flag is spelled out by hand because std::to_string would print a bool as 1 or 0. A
        // result reads "GpuConnectionRanking(peer_gpu_num=1, is_peer_to_peer_supported=True,
        // peer_to_peer_speed_ranking=2)".
        return "GpuConnectionRanking(peer_gpu_num=" + std::to_string(self.peerGpuNum) +
               ", is_peer_to_peer_supported=" + (self.isPeerToPeerSupported ? "True" : "False") +
               ", peer_to_peer_speed_ranking=" + std::to_string(self.peerToPeerSpeedRanking) + ")";
    });
    // Reachable only as MachineEvaluator.GpuConnectionRanking.
    nb::setattr(evaluator, "GpuConnectionRanking", ranking);
    // The qualified name was fixed when the class was created at module level, so it is rewritten
    // to match the nested location.
    nb::setattr(ranking, "__qualname__", nb::str("MachineEvaluator.GpuConnectionRanking"));
    // Must follow the setattr above: by then the evaluator holds its own reference to the type, so
    // removing the module attribute only hides the name.
    nb::delattr(physical, "GpuConnectionRanking");
}

}  // namespace

void bind_machine_evaluator(nb::module_ &physical) {
    nb::class_<MachineEvaluator> evaluator(physical, "MachineEvaluator");
    setPublicModule(evaluator, "kavo.physical");
    bindGpuConnectionRanking(physical, evaluator);

    // The reference policy leaves ownership with C++. Under the default policy nanobind could copy
    // the singleton or take ownership of it, depending on the return type.
    evaluator.def_static("instance", &MachineEvaluator::instance, nb::rv_policy::reference,
                         "\nReturn the singleton MachineEvaluator instance.\n");
    evaluator.def("get_current_gpu_num", &MachineEvaluator::getCurrentGpuNum);
    evaluator.def("get_connection_speed_rankings", &MachineEvaluator::getConnectionSpeedRankings,
                  nb::arg("source_gpu_num"));
    evaluator.def("is_peer_to_peer_available", &MachineEvaluator::isPeerToPeerAvailable, nb::arg("source_gpu_num"),
                  nb::arg("dest_gpu_num"));
    // The address of an overloaded member is ambiguous, so overload_cast names the parameter list.
    // In Python the argument count decides: get_gpu_type(2) asks about GPU 2, get_gpu_type() about
    // the current one.
    evaluator.def("get_gpu_type", nb::overload_cast<int>(&MachineEvaluator::getGpuType), nb::arg("gpu_num"));
    evaluator.def("get_gpu_type", nb::overload_cast<>(&MachineEvaluator::getGpuType),
                  "Return the GPU type for the current GPU.");
    evaluator.def("get_gpu_pci_bus_id", &MachineEvaluator::getGpuPciBusId, nb::arg("gpu_num"));
    evaluator.def("get_gpu_num_from_bus_id", &MachineEvaluator::getGpuNumFromBusId, nb::arg("gpu_bus_id"));
    evaluator.def("get_adjacent_higher_gpu", &MachineEvaluator::getAdjacentHigherGpu, nb::arg("gpu_num"));
    evaluator.def("get_adjacent_lower_gpu", &MachineEvaluator::getAdjacentLowerGpu, nb::arg("gpu_num"));
    evaluator.def("get_ordered_gpus", [](const MachineEvaluator &self) { return self.getOrderedGpus(); });
    evaluator.def("get_num_gpus", &MachineEvaluator::getNumGpus);
    // Bound as a pair in the same way as get_gpu_type, with and without a GPU number.
    evaluator.def("get_num_multi_processors", nb::overload_cast<int>(&MachineEvaluator::getNumMultiProcessors),
                  nb::arg("gpu_num"));
    evaluator.def("get_num_multi_processors", nb::overload_cast<>(&MachineEvaluator::getNumMultiProcessors),
                  "Return SM count for the current GPU.");
    evaluator.def("get_total_global_mem_bytes", &MachineEvaluator::getTotalGlobalMemBytes, nb::arg("gpu_num"));
    evaluator.def("get_free_mem_bytes", &MachineEvaluator::getFreeMemBytes, nb::arg("gpu_num"));
    // Static, so Python can call it on the class without fetching the instance first.
    evaluator.def_static("swap_active_device", &MachineEvaluator::swapActiveDevice, nb::arg("new_gpu_num"));
}

}  // namespace Kavo::PythonBindings

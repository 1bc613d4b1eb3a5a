// kavo.physical.ScopedGpu: a context manager that makes a GPU the calling thread's current
// device and restores the previous one.

#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Implementation/Device/MachineEvaluator.h"

namespace Kavo::PythonBindings {

using KavoImplementation::MachineEvaluator;

namespace {

class PyScopedGpu {
   public:
    explicit PyScopedGpu(int32_t gpuNum) : gpuNum(gpuNum) {
        previousGpuNum = MachineEvaluator::swapActiveDevice(gpuNum);
        active = true;
    }
    ~PyScopedGpu() { restore(); }
    PyScopedGpu(const PyScopedGpu &) = default;
    PyScopedGpu &operator=(const PyScopedGpu &) = default;

    // At most once: exit and destruction both come here.
    void restore() {
        if (active && previousGpuNum >= 0 && previousGpuNum != gpuNum)
            MachineEvaluator::swapActiveDevice(previousGpuNum);
        active = false;
    }

    int32_t previousGpuNum = -1;
    int32_t gpuNum;
    bool active = false;
};

}  // namespace

void bind_scoped_gpu(nb::module_ &physical) {
    nb::class_<PyScopedGpu> scopedGpu(physical, "ScopedGpu");
    setPublicModule(scopedGpu, "kavo.physical");
    scopedGpu.def(nb::init<int32_t>(), nb::arg("gpu_num"));
    scopedGpu.def("__enter__", [](PyScopedGpu &self) -> PyScopedGpu & { return self; }, nb::rv_policy::reference);
    scopedGpu.def(
        "__exit__", [](PyScopedGpu &self, nb::object, nb::object, nb::object) { self.restore(); },
        nb::arg("exc_type") = nb::none(), nb::arg("exc") = nb::none(), nb::arg("tb") = nb::none());
}

}  // namespace Kavo::PythonBindings

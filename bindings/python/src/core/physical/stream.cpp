// kavo.physical.Stream: an in-order work queue of one device.

#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Implementation/Device/Event.h"
#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Device/StreamQueue.h"
#include "DeepLearning/Implementation/Expression/CudaKernelRuntime.h"

#include <nanobind/stl/string.h>

namespace Kavo::PythonBindings {

using KavoImplementation::StreamQueue;
using KavoImplementation::TensorPlacement;

namespace {

// Waits for the work pushed so far on the queues, called with the interpreter lock released, in
// slices; between slices it takes the lock to run the handlers of pending signals. When a handler
// raises (Ctrl-C's KeyboardInterrupt), the custom kernels running on these queues are cancelled,
// which fails their streams, the queues drain, and true is returned with the handler's exception
// set.
bool waitInterruptibly(const std::vector<std::shared_ptr<StreamQueue>> &queues) {
    std::vector<uint64_t> marks;
    for (const std::shared_ptr<StreamQueue> &queue : queues) {
        if (queue->isWorkerThread())
            return false;  // the plain synchronize refuses this
        marks.push_back(queue->pushedMark());
    }
    bool interrupted = false;
    for (;;) {
        if (interrupted)
            for (const std::shared_ptr<StreamQueue> &queue : queues)
                KavoImplementation::cancelCudaKernelLaunchesOf(queue->workerThreadId());
        bool drained = true;
        for (size_t k = 0; k < queues.size() && drained; ++k)
            drained = queues[k]->waitUntilFinished(marks[k], std::chrono::milliseconds(50));
        if (drained)
            return interrupted;
        if (!interrupted) {
            nb::gil_scoped_acquire acquire;
            interrupted = PyErr_CheckSignals() != 0;
        }
    }
}

std::shared_ptr<StreamQueue> queueOf(const Stream &stream) { return stream.queue().shared_from_this(); }

}  // namespace

void bind_stream(nb::module_ &physical) {
    nb::class_<Stream> stream(physical, "Stream");
    setPublicModule(stream, "kavo.physical");
    stream.def(
        "__init__",
        [](Stream *self, int32_t gpuNum) {
            if (gpuNum < 0)
                throw nb::value_error("gpu_num must be >= 0");
            new (self) Stream(gpuNum, Stream::Priority::REGULAR);
        },
        nb::arg("gpu_num") = 0,
        "\nStream(gpu_num=0)\n\nCreate a CUDA stream on the specified GPU.\nPriority is always REGULAR in the Python "
        "API.\n\nParameters\n----------\ngpu_num : int, default 0\n");
    stream.def(
        "__init__",
        [](Stream *self, const TensorPlacement &placement) { new (self) Stream(placement, Stream::Priority::REGULAR); },
        nb::arg("placement"),
        "\nStream(placement)\n\nCreate a CUDA stream based on a tensor placement.\nPriority is always REGULAR in the "
        "Python API.\n\nParameters\n----------\nplacement : kavo.physical.Placement\n");
    stream.def("__copy__", [](const Stream &self) { return Stream(self); });
    stream.def("__deepcopy__", [](const Stream &self, nb::handle) { return Stream(self); }, nb::arg("memo"));
    stream.def("get_gpu_num", &Stream::getGpuNum);
    stream.def("get_id", &Stream::getId);
    stream.def(
        "synchronize",
        [](Stream &self) {
            Stream held(self);
            std::vector<std::shared_ptr<StreamQueue>> queues;
            if (held.isInitialized())
                queues.push_back(queueOf(held));
            bool interrupted = false;
            {
                nb::gil_scoped_release release;
                interrupted = waitInterruptibly(queues);
                if (!interrupted)
                    held.synchronize();
            }
            if (interrupted)
                throw nb::python_error();
        },
        "\nBlock until all queued work on this stream has completed.\n");
    stream.def_static(
        "device_synchronize",
        [](int32_t gpuNum) {
            if (gpuNum < 0)
                throw nb::value_error("gpu_num must be >= 0");
            bool interrupted = false;
            {
                nb::gil_scoped_release release;
                interrupted = waitInterruptibly(KavoImplementation::StreamRegistry::liveQueuesOf(gpuNum));
                if (!interrupted)
                    Stream::deviceSynchronize(gpuNum);
            }
            if (interrupted)
                throw nb::python_error();
        },
        nb::arg("gpu_num") = 0,
        "\ndevice_synchronize(gpu_num=0)\n\nBlock until all work on the specified device has completed.\n");
    stream.def("put_event", &Stream::putEvent, nb::arg("enable_timing") = false,
               nb::arg("expecting_host_to_wait") = false,
               "\nCreate and record an event on this stream.\n\nReturns\n-------\nkavo.physical.Event\n");
    stream.def("wait_event", [](Stream &self, const Event &event) { self.waitEvent(event); }, nb::arg("event"),
               "\nMake this stream wait until the given event is completed.\n");
    stream.def("__repr__", &Stream::toString);
}

}  // namespace Kavo::PythonBindings

// kavo.physical.Stream: an in-order work queue of one device.

#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "core/support/InterruptibleWaits.h"
#include "DeepLearning/Implementation/Device/Event.h"
#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Device/StreamQueue.h"

#include <nanobind/stl/string.h>

namespace Kavo::PythonBindings {

using KavoImplementation::Event;
using KavoImplementation::Stream;
using KavoImplementation::StreamQueue;
using KavoImplementation::TensorPlacement;

// Binds two constructors, chosen by argument type: an int selects a GPU by number and a Placement
// selects it by location. With no argument the first applies, with GPU 0.
void bind_stream(nb::module_ &physical) {
    nb::class_<Stream> stream(physical, "Stream");
    setPublicModule(stream, "kavo.physical");
    stream.def(
        "__init__",
        [](Stream *self, int32_t gpuNum) {
            // Checked before the placement new, so a negative number raises a ValueError without a
            // stream having been constructed.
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
            // The wait runs without the interpreter lock, so other Python threads can run and drop
            // their references. The local copy keeps a stream object of its own for the whole
            // wait.
            Stream held(self);
            releasedWithInterruptibleWaits([&] {
                // There are two waits in a fixed order: first the host-side queue, then the stream
                // itself. Work still sitting in the queue might otherwise be missed by the second
                // wait. A stream that is not initialized has no queue to drain.
                if (held.isInitialized())
                    held.queue().waitUntilDrained();
                // The first wait can end early because of an interrupt. Skipping the second one
                // then lets the call return to Python promptly instead of blocking again.
                if (!interruptedOnThisThread())
                    held.synchronize();
            });
        },
        "\nBlock until all queued work on this stream has completed.\n");
    stream.def_static(
        "device_synchronize",
        [](int32_t gpuNum) {
            if (gpuNum < 0)
                throw nb::value_error("gpu_num must be >= 0");
            releasedWithInterruptibleWaits([&] {
                // Each queue is held through a shared_ptr while it is waited on, so it cannot be
                // destroyed in the middle of the wait. A queue's own worker thread is skipped,
                // since it would be waiting for itself.
                for (const std::shared_ptr<StreamQueue> &queue : KavoImplementation::StreamRegistry::liveQueuesOf(gpuNum))
                    if (!queue->isWorkerThread())  // the synchronize below refuses that
                        queue->waitUntilDrained();
                if (!interruptedOnThisThread())
                    Stream::deviceSynchronize(gpuNum);
            });
        },
        nb::arg("gpu_num") = 0,
        "\ndevice_synchronize(gpu_num=0)\n\nBlock until all work on the specified device has completed.\n");
    // Both flags default to false, so an event for timing or for a host wait has to be requested
    // explicitly.
    stream.def("put_event", &Stream::putEvent, nb::arg("enable_timing") = false,
               nb::arg("expecting_host_to_wait") = false,
               "\nCreate and record an event on this stream.\n\nReturns\n-------\nkavo.physical.Event\n");
    stream.def("wait_event", [](Stream &self, const Event &event) { self.waitEvent(event); }, nb::arg("event"),
               "\nMake this stream wait until the given event is completed.\n");
    stream.def("__repr__", &Stream::toString);
}

}  // namespace Kavo::PythonBindings

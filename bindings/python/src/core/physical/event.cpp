// kavo.physical.Event: a marker recorded on a stream.

#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "core/support/InterruptibleWaits.h"
#include "DeepLearning/Implementation/Device/Event.h"
#include "DeepLearning/Implementation/Device/Stream.h"

#include <nanobind/stl/string.h>

namespace Kavo::PythonBindings {

using KavoImplementation::Event;
using KavoImplementation::Stream;

// Exposes the device Event class to Python as kavo.physical.Event. An event is created for a GPU,
// recorded on a stream and then waited on, either plainly or to get the time elapsed since another
// event. Both waiting methods copy the events they need first and run the blocking call through
// the interruptible-wait helper, while the other methods call the C++ object directly.
void bind_event(nb::module_ &physical) {
    nb::class_<Event> event(physical, "Event");
    setPublicModule(event, "kavo.physical");
    event.def(
        "__init__",
        [](Event *self, int32_t gpuNum, bool enableTiming, bool expectingHostToWait) {
            // Checked before the placement new, so a negative index such as -1 raises ValueError
            // and no Event is constructed in the storage nanobind supplied.
            if (gpuNum < 0)
                throw nb::value_error("gpu_num must be >= 0");
            new (self) Event(gpuNum, enableTiming, expectingHostToWait);
        },
        nb::arg("gpu_num") = 0, nb::arg("enable_timing") = false, nb::arg("expecting_host_to_wait") = false,
        "\nEvent(gpu_num=0, enable_timing=False, expecting_host_to_wait=False)\n\n"
        "Create a CUDA event.\n\n"
        "Parameters\n----------\n"
        "gpu_num : int, default 0\n"
        "enable_timing : bool, default False\n"
        "expecting_host_to_wait : bool, default False\n");
    event.def("__copy__", [](const Event &self) { return Event(self); });
    // Does the same as __copy__: both go through the C++ copy constructor, and the memo dict is
    // ignored.
    event.def("__deepcopy__", [](const Event &self, nb::handle) { return Event(self); }, nb::arg("memo"));
    event.def("get_gpu_num", &Event::getGpuNum);
    event.def("get_id", &Event::getId);
    event.def("record", [](Event &self, const Stream &stream) { self.record(stream); }, nb::arg("stream"),
              "\nRecord this event on the given stream.\n");
    event.def(
        "synchronize",
        [](Event &self) {
            // The wait uses a local copy that lives until it returns, so it does not depend on the
            // Python-owned object staying unchanged meanwhile.
            Event held(self);
            releasedWithInterruptibleWaits([&] { held.synchronize(); });
        },
        "\nBlock until this event is completed.\n");
    event.def(
        "synchronize_and_report_elapsed_time_ms",
        [](Event &self, const Event &startEvent) {
            // Both ends of the interval are copied before the wait begins, for the same reason as
            // in synchronize.
            Event held(self);
            Event start(startEvent);
            const float milliseconds =
                releasedWithInterruptibleWaits([&] { return held.synchronizeAndReportElapsedTimeInMilliseconds(start); });
            return static_cast<double>(milliseconds);
        },
        nb::arg("start_event"),
        "\nSynchronize this event and return elapsed time in milliseconds since start_event.\n\n"
        "Returns\n-------\nfloat\n");
    event.def("__repr__", &Event::toString);
}

}  // namespace Kavo::PythonBindings

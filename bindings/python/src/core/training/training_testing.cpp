// Private hooks through which the test suite reaches what a trainer keeps to itself: the network
// it placed, to check the trained model's predictions against numpy.

#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Training/Trainer.h"
#include "core/training/TrainingBinders.h"

namespace Kavo::PythonBindings {

void bind_training_testing(nb::module_ &testing) {
    testing.def(
        "trainer_placed_network", [](const Trainer &trainer) { return trainer.getPlacedNetwork(); }, nb::arg("trainer"),
        "The placed network of the trainer's latest fit, or None before its first.");
}

}  // namespace Kavo::PythonBindings

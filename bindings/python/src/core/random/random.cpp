// kavo.random: the full-period random index generator.

#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "Utilities/Random/FullPeriodRandom.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

using KavoImplementation::FullPeriodRandom;

namespace {

// Raw string text reaches Python unchanged, so continuation lines start at column zero; indenting
// them to match the code would put those blanks into help().
constexpr const char *CLASS_DOC = R"doc(Random generator that produces each integer in [0, period) exactly once per cycle.

The order within a cycle is randomized; after completing a full cycle the generator reseeds
itself and begins a new randomized cycle.)doc";

constexpr const char *INIT_DOC = R"doc(Random generator that produces each integer in [0, period) exactly once per cycle,
in randomized order, and after completing a full cycle reseeds itself and begins a new
randomized cycle.

Parameters
----------
period : int
    Number of distinct values in each cycle. Must be nonzero.
synchronized : bool, default False
    Whether access should be mutex-protected for multi-threaded use.)doc";

constexpr const char *GET_RANDOM_NUMBER_DOC = R"doc(Return the next random number in the current full-period cycle.

Returns
-------
int
    A value in [0, period).)doc";

constexpr const char *RESEED_DOC = R"doc(Reseed the generator and start a new randomized cycle.

Parameters
----------
seed_value : int, optional, default None
    Explicit seed for the internal state. Otherwise the seed is set to a random value using
    entropy, time and the like.)doc";

constexpr const char *GET_SEED_DOC = R"doc(Return the seed that is currently in use for the period.

Returns
-------
int
    The seed of the current cycle.)doc";

}  // namespace

// Expects the random submodule rather than the top-level one, matching the public name
// "kavo.random" set on the class.
void bind_random(nb::module_ &random) {
    nb::class_<FullPeriodRandom> cls(random, "FullPeriodRandom", CLASS_DOC);
    setPublicModule(cls, "kavo.random");
    // A negative period, or one of 2^64 and above, fails the uint64_t conversion and raises
    // TypeError before the constructor runs. Zero does convert, so only the constructor can turn
    // it down.
    cls.def(nb::init<uint64_t, bool>(), nb::arg("period"), nb::arg("synchronized") = false, INIT_DOC);
    cls.def("get_random_number", &FullPeriodRandom::getRandomNumber, GET_RANDOM_NUMBER_DOC);
    // None arrives as an empty optional, which makes reseed() and reseed(None) the same call.
    // reseed(0) differs from both: it passes 0 as an explicit seed. The conversion relies on the
    // nanobind optional header included above.
    cls.def(
        "reseed", [](FullPeriodRandom &self, std::optional<uint64_t> seedValue) { self.reseed(seedValue); },
        nb::arg("seed_value") = nb::none(), RESEED_DOC);
    cls.def("get_seed", &FullPeriodRandom::getSeed, GET_SEED_DOC);
}

}  // namespace Kavo::PythonBindings

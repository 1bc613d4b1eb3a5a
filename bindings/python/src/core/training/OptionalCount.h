#pragma once

// An argument that is None or an unsigned 64-bit int (on the converting pass also an object with
// an integer index), converted by loadOptionalUInt64. Anything else fails the conversion, so the
// call is refused as an incompatible argument.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>

#include "core/support/ArgumentCasting.h"

namespace Kavo::PythonBindings {

struct OptionalUInt64 {
    std::optional<uint64_t> value;
};

}  // namespace Kavo::PythonBindings

namespace nanobind::detail {

template <>
struct type_caster<Kavo::PythonBindings::OptionalUInt64> {
    NB_TYPE_CASTER(Kavo::PythonBindings::OptionalUInt64, const_name("int"))
    bool from_python(handle src, uint32_t flags, cleanup_list *) noexcept {
        bool loaded = false;
        try {
            value.value = Kavo::PythonBindings::loadOptionalUInt64(src, (flags & (uint32_t)cast_flags::convert) != 0, loaded);
        } catch (...) {
            PyErr_Clear();
            return false;
        }
        return loaded;
    }
    static handle from_cpp(const Kavo::PythonBindings::OptionalUInt64 &count, rv_policy, cleanup_list *) noexcept {
        try {
            return Kavo::PythonBindings::optionalUInt64ToPython(count.value).release();
        } catch (...) {
            return handle();
        }
    }
};

}  // namespace nanobind::detail

#pragma once

// The bodies of the API's Builder setters, for the shape most of them share: the checks, the value
// stored in one field, the Builder returned. The setter keeps its own signature and takes its body
// on the same line; the checks are KAVO_CHECK statements written at the use site, so a failed one
// reports its own condition, the use site's file and the setter's name:
//
//     virtual Builder &alpha(float alpha) KAVO_SET_ONCE(_alpha, alpha)
//     Builder &axis(uint32_t axis) KAVO_SET_ONCE(_axis, axis, KAVO_CHECK(axis >= 1))
//     Builder &network(Network &network) KAVO_SET_CHECKED(_network, &network, KAVO_CHECK(!_network.has_value()))
//
// KAVO_SET_ONCE(field, value, checks): KAVO_CHECK(!this->field.has_value()) (a field is set at
// most once), then the checks, then field = value.
// KAVO_SET_CHECKED(field, value, checks): the checks given and no others, then field = value
// (for a setter whose "set once" check is spelled otherwise or follows a check of the value).
// A setter that does more (stores into two fields, clones, appends) is written out.

#include "Utilities/Common/Check.h"

#define KAVO_SET_ONCE(field, value, ...)          \
    {                                             \
        KAVO_CHECK(!this->field.has_value());     \
        __VA_ARGS__;                              \
        this->field = value;                      \
        return *this;                             \
    }

#define KAVO_SET_CHECKED(field, value, ...) \
    {                                       \
        __VA_ARGS__;                        \
        this->field = value;                \
        return *this;                       \
    }

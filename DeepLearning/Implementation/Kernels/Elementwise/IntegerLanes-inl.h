// int32 and bool elements to and from the fused interpreter's float or double lanes, a vector at
// a time, with the scalar rules of ElementAccess.h: int32 to float rounds to nearest, to double is
// exact; stores into int32 truncate toward zero and saturate (NaN gives 0); bool reads as 1 or 0
// and stores "!= 0" (NaN stores 1). The tail shorter than a vector runs element by element.
// Included per target after hwy/highway.h by the interpreter's dispatched files.

#if defined(KAVO_ELEMENTWISE_INTEGER_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KAVO_ELEMENTWISE_INTEGER_LANES_INL_H_
#undef KAVO_ELEMENTWISE_INTEGER_LANES_INL_H_
#else
#define KAVO_ELEMENTWISE_INTEGER_LANES_INL_H_
#endif

#include <cstddef>
#include <cstdint>
#include <limits>

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace KavoImplementation::HWY_NAMESPACE {
namespace IntegerLanes {
namespace hn = hwy::HWY_NAMESPACE;

// The int32 lanes of as many elements as d has lanes (a half vector under double lanes).
template <class D>
using Int32Of = hn::Rebind<int32_t, D>;

template <class D, class VI>
HWY_INLINE hn::Vec<D> fromInt32(D d, VI v) {
    if constexpr (sizeof(hn::TFromD<D>) == 4)
        return hn::ConvertTo(d, v);
    else
        return hn::PromoteTo(d, v);
}

// Lanes already free of NaN and within [-2^31, 2^31 - 1] (double) or [-2^31, 2^31) (float) to
// int32, toward zero.
template <class D>
HWY_INLINE hn::Vec<Int32Of<D>> toInt32(D, hn::Vec<D> v) {
    if constexpr (sizeof(hn::TFromD<D>) == 4)
        return hn::ConvertTo(Int32Of<D>(), v);
    else
        return hn::DemoteTo(Int32Of<D>(), v);
}

template <class D>
HWY_INLINE hn::Vec<D> loadInt32(D d, const int32_t *p) {
    return fromInt32(d, hn::LoadU(Int32Of<D>(), p));
}

template <class D>
HWY_INLINE hn::Vec<D> loadBool(D d, const uint8_t *p) {
    const Int32Of<D> di;
    const auto bytes = hn::PromoteTo(di, hn::LoadU(hn::Rebind<uint8_t, D>(), p));
    return fromInt32(d, hn::Min(bytes, hn::Set(di, 1)));
}

template <class D>
HWY_INLINE void storeInt32(D d, hn::Vec<D> v, int32_t *p) {
    using T = hn::TFromD<D>;
    const Int32Of<D> di;
    v = hn::Max(hn::IfThenZeroElse(hn::IsNaN(v), v), hn::Set(d, T(-2147483648.0)));
    if constexpr (sizeof(T) == 8) {
        hn::StoreU(toInt32(d, hn::Min(v, hn::Set(d, 2147483647.0))), di, p);
    } else {
        // 2^31 - 1 is not a float: from 2^31 on is the highest.
        const auto high = hn::RebindMask(di, hn::Ge(v, hn::Set(d, 2147483648.0f)));
        hn::StoreU(hn::IfThenElse(high, hn::Set(di, std::numeric_limits<int32_t>::max()), toInt32(d, v)), di, p);
    }
}

template <class D>
HWY_INLINE void storeBool(D d, hn::Vec<D> v, uint8_t *p) {
    using T = hn::TFromD<D>;
    const hn::Rebind<uint8_t, D> du8;
    // Not equal to zero, NaN included (an ordered "equal" is false for NaN).
    const auto ones = hn::IfThenElseZero(hn::Not(hn::Eq(v, hn::Zero(d))), hn::Set(d, T(1)));
    hn::StoreU(hn::DemoteTo(du8, toInt32(d, ones)), du8, p);
}

// n elements of source (INT32 or BOOLEAN) into out.
template <class D>
HWY_INLINE void load(D d, const void *source, DataType dtype, hn::TFromD<D> *out, size_t n) {
    using T = hn::TFromD<D>;
    const size_t lanes = hn::Lanes(d);
    size_t i = 0;
    if (dtype == DataType::INT32) {
        const int32_t *from = static_cast<const int32_t *>(source);
        for (; i + lanes <= n; i += lanes)
            hn::StoreU(loadInt32(d, from + i), d, out + i);
        for (; i < n; ++i)
            out[i] = static_cast<T>(from[i]);
    } else {
        const uint8_t *from = static_cast<const uint8_t *>(source);
        for (; i + lanes <= n; i += lanes)
            hn::StoreU(loadBool(d, from + i), d, out + i);
        for (; i < n; ++i)
            out[i] = from[i] != 0 ? T(1) : T(0);
    }
}

// n values into target (INT32 or BOOLEAN).
template <class D>
HWY_INLINE void store(D d, const hn::TFromD<D> *values, DataType dtype, void *target, size_t n) {
    using T = hn::TFromD<D>;
    const size_t lanes = hn::Lanes(d);
    size_t i = 0;
    if (dtype == DataType::INT32) {
        int32_t *to = static_cast<int32_t *>(target);
        for (; i + lanes <= n; i += lanes)
            storeInt32(d, hn::LoadU(d, values + i), to + i);
        for (; i < n; ++i)
            to[i] = realToInteger<int32_t>(values[i]);
    } else {
        uint8_t *to = static_cast<uint8_t *>(target);
        for (; i + lanes <= n; i += lanes)
            storeBool(d, hn::LoadU(d, values + i), to + i);
        for (; i < n; ++i)
            to[i] = values[i] != T(0) ? 1 : 0;
    }
}

}  // namespace IntegerLanes
}  // namespace KavoImplementation::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // include guard

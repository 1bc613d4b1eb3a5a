#pragma once

// Special functions the expression language needs beyond <cmath>, in double precision. The fp32
// lane calls them and rounds once, so results are accurate to fp32 round-off.

#include <cmath>
#include <limits>

namespace KavoImplementation::SpecialFunctions {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSqrtPi = 1.77245385090551602730;
constexpr double kSqrt2 = 1.41421356237309504880;

// erfc(-x / sqrt(2)) / 2. Below x = -1 the rounding of z = -x / sqrt(2) would cost about z^2 ulp
// (erfc falls by a factor e^(-2 z dz) over dz): z is carried with its rounding error dz, exact to
// about 2^-106, and erfc(z + dz) taken as erfc(z) - dz 2 / sqrt(pi) e^(-z^2).
inline double normcdf(double x) {
    constexpr double kInverseSqrt2 = 0.7071067811865476, kInverseSqrt2Low = -4.833646656726457e-17;
    // Above -1, and below -38.5 where the result is no normal double (and -infinity gives 0).
    if (!(x < -1.0) || x < -38.5)
        return 0.5 * std::erfc(-x / kSqrt2);
    const double z = -x * kInverseSqrt2;
    const double dz = std::fma(-x, kInverseSqrt2, -z) - x * kInverseSqrt2Low;
    if (x > -20.0)
        return 0.5 * (std::erfc(z) - dz * (2.0 / kSqrtPi) * std::exp(-z * z));
    // libm's erfc loses hundreds of ulp as its result nears the smallest normal double. From z = 14
    // on, erfc(z) = e^(-z^2) / (z sqrt(pi)) (1 - 1/(2z^2) + 3/(2z^2)^2 - ...) to 1e-23 in 16 terms
    // (summed from the last), with z^2 = hi + lo carried to twice double precision, e^(-lo) = 1 - lo
    // and 1 / (z + dz) = (1 - dz / z) / z.
    const double hi = z * z, lo = std::fma(z, z, -hi) + 2.0 * z * dz;
    const double u = 0.5 / hi;
    double series = 1.0;
    for (int k = 16; k >= 1; --k)
        series = 1.0 - (2 * k - 1) * u * series;
    const double factor = series * (1.0 - (lo + dz / z));
    return std::exp(-hi) * (factor * (0.5 / kSqrtPi) / z);
}

// exp(x^2) * erfc(x), without overflow for large x.
inline double erfcx(double x) {
    if (std::isnan(x))
        return x;
    if (x < 0) {
        if (x < -26.7)
            return std::numeric_limits<double>::infinity();
        return 2.0 * std::exp(x * x) - erfcx(-x);
    }
    if (x < 12.0)
        return std::exp(x * x) * std::erfc(x);
    // Continued fraction (Laplace): erfcx(x) = 1/sqrt(pi) * 1/(x + 1/2/(x + 1/(x + 3/2/(x + ...)))).
    double fraction = x;
    for (int k = 60; k >= 1; --k)
        fraction = x + (k * 0.5) / fraction;
    return 1.0 / (kSqrtPi * fraction);
}

// Inverse of erf on (-1, 1); +-inf at +-1, NaN outside.
inline double erfinv(double y) {
    if (std::isnan(y) || y < -1.0 || y > 1.0)
        return std::numeric_limits<double>::quiet_NaN();
    if (y == 1.0)
        return std::numeric_limits<double>::infinity();
    if (y == -1.0)
        return -std::numeric_limits<double>::infinity();
    if (y == 0.0)
        return y;
    // Starting point (Giles' single-precision approximation), then Newton steps on erf.
    double w = -std::log((1.0 - y) * (1.0 + y));
    double x;
    if (w < 5.0) {
        w -= 2.5;
        double p = 2.81022636e-08;
        p = 3.43273939e-07 + p * w;
        p = -3.5233877e-06 + p * w;
        p = -4.39150654e-06 + p * w;
        p = 0.00021858087 + p * w;
        p = -0.00125372503 + p * w;
        p = -0.00417768164 + p * w;
        p = 0.246640727 + p * w;
        p = 1.50140941 + p * w;
        x = p * y;
    } else {
        w = std::sqrt(w) - 3.0;
        double p = -0.000200214257;
        p = 0.000100950558 + p * w;
        p = 0.00134934322 + p * w;
        p = -0.00367342844 + p * w;
        p = 0.00573950773 + p * w;
        p = -0.0076224613 + p * w;
        p = 0.00943887047 + p * w;
        p = 1.00167406 + p * w;
        p = 2.83297682 + p * w;
        x = p * y;
    }
    // Near +-1, erf(x) - y loses the information; solve erfc(|x|) = 1 - |y| there instead.
    double target = 1.0 - std::fabs(y);
    double ax = std::fabs(x);
    for (int i = 0; i < 4; ++i) {
        double residual = (std::fabs(y) < 0.5) ? (std::erf(ax) - std::fabs(y)) : (target - std::erfc(ax));
        double derivative = 2.0 / kSqrtPi * std::exp(-ax * ax);
        if (derivative == 0.0)
            break;
        ax -= residual / derivative;
    }
    return y < 0 ? -ax : ax;
}

// Inverse of erfc on (0, 2); +inf at 0, -inf at 2, NaN outside.
inline double erfcinv(double y) {
    if (std::isnan(y) || y < 0.0 || y > 2.0)
        return std::numeric_limits<double>::quiet_NaN();
    if (y == 0.0)
        return std::numeric_limits<double>::infinity();
    if (y == 2.0)
        return -std::numeric_limits<double>::infinity();
    if (y > 0.0625 && y < 1.9375)
        return erfinv(1.0 - y);
    // Tails: Newton on log(erfc(x)) from the asymptotic start, accurate for tiny y.
    bool upper = y > 1.0;
    double t = upper ? 2.0 - y : y;  // erfc(x) = t with x > 0
    double x = std::sqrt(-std::log(t * kSqrtPi * std::sqrt(-std::log(t))));
    for (int i = 0; i < 8; ++i) {
        double e = std::erfc(x);
        if (e <= 0.0)
            break;
        // d/dx log(erfc(x)) = -2/sqrt(pi) exp(-x^2) / erfc(x)
        double slope = -2.0 / kSqrtPi * std::exp(-x * x) / e;
        double step = (std::log(e) - std::log(t)) / slope;
        x -= step;
        if (std::fabs(step) < 1e-15 * std::fabs(x))
            break;
    }
    return upper ? -x : x;
}

// Digamma (psi): recurrence up to x >= 6, then the asymptotic series; reflection below 0.
inline double digamma(double x) {
    if (std::isnan(x))
        return x;
    if (x <= 0.0 && x == std::floor(x))
        return std::numeric_limits<double>::quiet_NaN();
    double result = 0.0;
    if (x < 0.0) {
        // psi(x) = psi(1 - x) - pi / tan(pi x)
        result = -kPi / std::tan(kPi * x);
        x = 1.0 - x;
    }
    while (x < 6.0) {
        result -= 1.0 / x;
        x += 1.0;
    }
    double f = 1.0 / (x * x);
    double series = f * (1.0 / 12 - f * (1.0 / 120 - f * (1.0 / 252 - f * (1.0 / 240 - f * (1.0 / 132)))));
    return result + std::log(x) - 0.5 / x - series;
}

// Trigamma (psi'): recurrence up to x >= 10, then the asymptotic series
// 1/x + 1/(2x^2) + sum B_2k / x^(2k+1); reflection below 0. Poles (x = 0, -1, ...) give +inf.
inline double trigamma(double x) {
    if (std::isnan(x))
        return x;
    if (x <= 0.0 && x == std::floor(x))
        return std::numeric_limits<double>::infinity();
    if (x < 0.0) {
        // psi1(x) + psi1(1 - x) = pi^2 / sin^2(pi x)
        double s = std::sin(kPi * x);
        return kPi * kPi / (s * s) - trigamma(1.0 - x);
    }
    double result = 0.0;
    while (x < 10.0) {
        result += 1.0 / (x * x);
        x += 1.0;
    }
    double f = 1.0 / (x * x);
    double series = (1.0 + f * (1.0 / 6 - f * (1.0 / 30 - f * (1.0 / 42 - f * (1.0 / 30 - f * (5.0 / 66)))))) / x;
    return result + series + 0.5 * f;
}

inline double lgamma(double x) {
    int sign;
    return ::lgamma_r(x, &sign);
}

}  // namespace KavoImplementation::SpecialFunctions

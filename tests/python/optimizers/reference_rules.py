"""numpy implementations of the published optimizer update rules, written from the papers.

Element arithmetic is float32 and per-step scalars (bias corrections, schedules) float64, as in
the engine, so that a handful of steps agree to float32 rounding. Every rule is a class with
``init(shape)`` returning its state dict and ``step(w, g, state, t, epoch, multiplier)``
returning the new parameters (t is the 1-based update number).
"""

import math

import numpy as np

f32 = np.float32


def f(value):
    return f32(value)


class SgdRule:
    # Sutskever, Martens, Dahl and Hinton (2013), velocity form; lr decays per epoch.
    def __init__(self, initial_learning_rate=0.01, decay=0.0, momentum=0.0, nesterov_momentum=False):
        self.lr0, self.decay, self.mu, self.nesterov = f(initial_learning_rate), f(decay), f(momentum), nesterov_momentum

    def init(self, shape):
        return {"velocity": np.zeros(shape, f32)} if self.mu > 0 else {}

    def step(self, w, g, s, t, epoch, multiplier):
        lr = f(float(self.lr0 * f(multiplier)) * (1.0 - float(self.decay)) ** epoch)
        if self.mu == 0:
            return w - lr * g
        s["velocity"] = self.mu * s["velocity"] - lr * g
        return w + s["velocity"]

    def projection(self, w, s):
        return w + self.mu * s["velocity"]


class ASGDRule:
    # Bottou (2012) decayed step; Polyak-Juditsky averaging from update ceil(t0).
    def __init__(self, alpha=0.01, lambd=1e-4, power=0.75, t0=1e6, weight_decay=0.0):
        self.alpha, self.lambd, self.power, self.t0, self.wd = f(alpha), f(lambd), f(power), f(t0), f(weight_decay)

    def init(self, shape):
        return {"averaged": np.zeros(shape, f32)}

    def step(self, w, g, s, t, epoch, multiplier):
        lr = float(self.alpha * f(multiplier))
        eta = lr / (1.0 + float(self.lambd) * lr * (t - 1)) ** float(self.power)
        w = f(1.0 - float(self.lambd) * eta) * w - f(eta) * (g + self.wd * w)
        first = math.ceil(float(self.t0))
        if t >= first:
            s["averaged"] = s["averaged"] + (w - s["averaged"]) * f(1.0 / (t - first + 1))
        return w


class AdamRule:
    # Kingma and Ba (2015); AMSGrad of Reddi, Kale and Kumar (2018).
    def __init__(self, alpha=0.001, beta1=0.9, beta2=0.999, epsilon=1e-7, amsgrad=False):
        self.alpha, self.b1, self.b2, self.eps, self.amsgrad = f(alpha), f(beta1), f(beta2), f(epsilon), amsgrad

    def init(self, shape):
        s = {"m": np.zeros(shape, f32), "v": np.zeros(shape, f32)}
        if self.amsgrad:
            s["vhat"] = np.zeros(shape, f32)
        return s

    def step(self, w, g, s, t, epoch, multiplier):
        lr = self.alpha * f(multiplier)
        s["m"] = self.b1 * s["m"] + (f(1) - self.b1) * g
        s["v"] = self.b2 * s["v"] + (f(1) - self.b2) * (g * g)
        second = s["v"]
        if self.amsgrad:
            s["vhat"] = np.maximum(s["vhat"], s["v"])
            second = s["vhat"]
        c1, c2 = f(1 - float(self.b1) ** t), f(1 - float(self.b2) ** t)
        return w - lr * (s["m"] / c1) / (np.sqrt(second / c2) + self.eps)


class AdamWRule:
    # Loshchilov and Hutter (2019).
    def __init__(self, alpha=0.001, beta1=0.9, beta2=0.999, epsilon=1e-7, weight_decay=0.01):
        self.alpha, self.b1, self.b2, self.eps, self.wd = f(alpha), f(beta1), f(beta2), f(epsilon), f(weight_decay)

    def init(self, shape):
        return {"m": np.zeros(shape, f32), "v": np.zeros(shape, f32)}

    def step(self, w, g, s, t, epoch, multiplier):
        lr = self.alpha * f(multiplier)
        s["m"] = self.b1 * s["m"] + (f(1) - self.b1) * g
        s["v"] = self.b2 * s["v"] + (f(1) - self.b2) * (g * g)
        lr_t = f(float(lr) * math.sqrt(1 - float(self.b2) ** t) / (1 - float(self.b1) ** t))
        return w - (lr * self.wd) * w - lr_t * s["m"] / (np.sqrt(s["v"]) + self.eps)


class AdamaxRule:
    # Kingma and Ba (2015), section 7.1.
    def __init__(self, alpha=0.002, beta1=0.9, beta2=0.999, epsilon=1e-7):
        self.alpha, self.b1, self.b2, self.eps = f(alpha), f(beta1), f(beta2), f(epsilon)

    def init(self, shape):
        return {"m": np.zeros(shape, f32), "u": np.zeros(shape, f32)}

    def step(self, w, g, s, t, epoch, multiplier):
        s["m"] = self.b1 * s["m"] + (f(1) - self.b1) * g
        s["u"] = np.maximum(self.b2 * s["u"], np.abs(g))
        size = f(float(self.alpha * f(multiplier)) / (1 - float(self.b1) ** t))
        return w - size * s["m"] / (s["u"] + self.eps)


class NAdamRule:
    # Dozat (2016) with a constant momentum schedule.
    def __init__(self, alpha=0.002, beta1=0.9, beta2=0.999, epsilon=1e-7):
        self.alpha, self.b1, self.b2, self.eps = f(alpha), f(beta1), f(beta2), f(epsilon)

    def init(self, shape):
        return {"m": np.zeros(shape, f32), "v": np.zeros(shape, f32)}

    def step(self, w, g, s, t, epoch, multiplier):
        lr, b1 = float(self.alpha * f(multiplier)), float(self.b1)
        s["m"] = self.b1 * s["m"] + (f(1) - self.b1) * g
        s["v"] = self.b2 * s["v"] + (f(1) - self.b2) * g * g
        c2 = math.sqrt(1 - float(self.b2) ** t)
        m_scale = f(lr * c2 * b1 / (1 - b1 ** (t + 1)))
        g_scale = f(lr * c2 * (1 - b1) / (1 - b1 ** t))
        return w - (m_scale * s["m"] + g_scale * g) / (np.sqrt(s["v"]) + self.eps)


class RAdamRule:
    # Liu et al. (2020).
    def __init__(self, alpha=0.001, beta1=0.9, beta2=0.999, epsilon=1e-7):
        self.alpha, self.b1, self.b2, self.eps = f(alpha), f(beta1), f(beta2), f(epsilon)

    def init(self, shape):
        return {"m": np.zeros(shape, f32), "v": np.zeros(shape, f32)}

    def step(self, w, g, s, t, epoch, multiplier):
        lr, b2 = float(self.alpha * f(multiplier)), float(self.b2)
        s["m"] = self.b1 * s["m"] + (f(1) - self.b1) * g
        s["v"] = self.b2 * s["v"] + (f(1) - self.b2) * g * g
        c1 = 1 - float(self.b1) ** t
        rho_inf = 2 / (1 - b2) - 1
        rho = rho_inf - 2 * t * b2 ** t / (1 - b2 ** t)
        if rho >= 5:
            r = math.sqrt((rho - 4) * (rho - 2) * rho_inf / ((rho_inf - 4) * (rho_inf - 2) * rho))
            return w - f(lr * r * math.sqrt(1 - b2 ** t) / c1) * s["m"] / (np.sqrt(s["v"]) + self.eps)
        return w - f(lr / c1) * s["m"]


class AdagradRule:
    # Duchi, Hazan and Singer (2011).
    def __init__(self, alpha=0.01, epsilon=1e-7):
        self.alpha, self.eps = f(alpha), f(epsilon)

    def init(self, shape):
        return {"accumulator": np.zeros(shape, f32)}

    def step(self, w, g, s, t, epoch, multiplier):
        s["accumulator"] = s["accumulator"] + g * g
        return w - (self.alpha * f(multiplier)) * g / (np.sqrt(s["accumulator"]) + self.eps)


class AdadeltaRule:
    # Zeiler (2012).
    def __init__(self, alpha=1.0, rho=0.95, epsilon=1e-7):
        self.alpha, self.rho, self.eps = f(alpha), f(rho), f(epsilon)

    def init(self, shape):
        return {"gradient_square_average": np.zeros(shape, f32), "update_square_average": np.zeros(shape, f32)}

    def step(self, w, g, s, t, epoch, multiplier):
        s["gradient_square_average"] = self.rho * s["gradient_square_average"] + (f(1) - self.rho) * g * g
        update = np.sqrt(s["update_square_average"] + self.eps) / np.sqrt(s["gradient_square_average"] + self.eps) * g
        s["update_square_average"] = self.rho * s["update_square_average"] + (f(1) - self.rho) * update * update
        return w - (self.alpha * f(multiplier)) * update


class RMSpropRule:
    # Tieleman and Hinton (2012).
    def __init__(self, alpha=0.001, rho=0.9, epsilon=1e-7):
        self.alpha, self.rho, self.eps = f(alpha), f(rho), f(epsilon)

    def init(self, shape):
        return {"square_average": np.zeros(shape, f32)}

    def step(self, w, g, s, t, epoch, multiplier):
        s["square_average"] = self.rho * s["square_average"] + (f(1) - self.rho) * g * g
        return w - (self.alpha * f(multiplier)) * g / (np.sqrt(s["square_average"]) + self.eps)


class AdafactorRule:
    # Shazeer and Stern (2018): constant beta2 with bias correction, update clipping at d = 1,
    # decoupled weight decay.
    def __init__(self, alpha=0.001, beta2=0.999, epsilon=1e-30, weight_decay=0.0, factor_second_moment=True,
                 sparse=False):
        self.alpha, self.b2, self.eps, self.wd = f(alpha), f(beta2), f(epsilon), f(weight_decay)
        self.factor, self.sparse = factor_second_moment, sparse

    def factored(self, shape):
        return self.factor and not self.sparse and len(shape) >= 2

    def init(self, shape):
        if self.factored(shape):
            return {"row_second_moment": np.zeros(shape[:-1], f32),
                    "column_second_moment": np.zeros(shape[:-2] + shape[-1:], f32)}
        return {"second_moment": np.zeros(shape, f32)}

    def step(self, w, g, s, t, epoch, multiplier):
        lr = self.alpha * f(multiplier)
        c = 1 - float(self.b2) ** t
        squared = g * g + self.eps
        if self.factored(w.shape):
            s["row_second_moment"] = self.b2 * s["row_second_moment"] + (f(1) - self.b2) * squared.astype(np.float64).mean(-1).astype(f32)
            s["column_second_moment"] = self.b2 * s["column_second_moment"] + (f(1) - self.b2) * squared.astype(np.float64).mean(-2).astype(f32)
            rows = s["row_second_moment"].astype(np.float64)
            scale = (rows / rows.mean(-1, keepdims=True) / c).astype(f32)
            second = scale[..., :, None] * s["column_second_moment"][..., None, :]
        else:
            s["second_moment"] = self.b2 * s["second_moment"] + (f(1) - self.b2) * squared
            second = s["second_moment"] / f(c)
        u = g / np.sqrt(second)
        clip = f(max(1.0, math.sqrt(float(np.mean(u.astype(np.float64) ** 2)))))
        return w - (lr * self.wd) * w - lr * (u / clip)


class LambRule:
    # You et al. (2020); trust ratio 1 for 1-D parameters and while ||w|| is 0.
    def __init__(self, alpha=0.001, beta1=0.9, beta2=0.999, epsilon=1e-6, weight_decay=0.01, trust_ratio_epsilon=1e-6):
        self.alpha, self.b1, self.b2, self.eps = f(alpha), f(beta1), f(beta2), f(epsilon)
        self.wd, self.tre = f(weight_decay), f(trust_ratio_epsilon)

    def init(self, shape):
        return {"m": np.zeros(shape, f32), "v": np.zeros(shape, f32)}

    def step(self, w, g, s, t, epoch, multiplier):
        s["m"] = self.b1 * s["m"] + (f(1) - self.b1) * g
        s["v"] = self.b2 * s["v"] + (f(1) - self.b2) * (g * g)
        c1, c2 = f(1 - float(self.b1) ** t), f(1 - float(self.b2) ** t)
        u = (s["m"] / c1) / (np.sqrt(s["v"] / c2) + self.eps) + self.wd * w
        w_norm = np.linalg.norm(w.astype(np.float64))
        u_norm = np.linalg.norm(u.astype(np.float64))
        trust = 1.0 if w.ndim == 1 or w_norm == 0 else w_norm / (u_norm + float(self.tre))
        return w - f(float(self.alpha * f(multiplier)) * trust) * u


class LarsRule:
    # You, Gitman and Ginsburg (2017); trust ratio 1 for 1-D parameters and zero norms.
    def __init__(self, alpha=0.01, momentum=0.9, weight_decay=0.0, trust_coefficient=0.001, epsilon=1e-8,
                 nesterov_momentum=False):
        self.alpha, self.mu, self.wd, self.tc, self.eps = f(alpha), f(momentum), f(weight_decay), f(trust_coefficient), f(epsilon)
        self.nesterov = nesterov_momentum

    def init(self, shape):
        return {"velocity": np.zeros(shape, f32)}

    def step(self, w, g, s, t, epoch, multiplier):
        w_norm = np.linalg.norm(w.astype(np.float64))
        g_norm = np.linalg.norm(g.astype(np.float64))
        trust = 1.0
        if w.ndim > 1 and w_norm > 0 and g_norm > 0:
            trust = float(self.tc) * w_norm / (g_norm + float(self.wd) * w_norm + float(self.eps))
        step = f(float(self.alpha * f(multiplier)) * trust) * (g + self.wd * w)
        s["velocity"] = self.mu * s["velocity"] + step
        return w - (self.mu * s["velocity"] + step if self.nesterov else s["velocity"])


class MuonRule:
    # Jordan et al. (2024): momentum, Newton-Schulz orthogonalization, sqrt(max(1, rows/cols)) scale.
    def __init__(self, alpha=0.02, beta=0.95, epsilon=1e-8, weight_decay=0.0, nesterov=True, num_iterations=5,
                 coefficient_a=3.4445, coefficient_b=-4.775, coefficient_c=2.0315):
        self.alpha, self.beta, self.eps, self.wd = f(alpha), f(beta), float(f(epsilon)), f(weight_decay)
        self.nesterov, self.iterations = nesterov, num_iterations
        self.a, self.b, self.c = f(coefficient_a), f(coefficient_b), f(coefficient_c)

    def init(self, shape):
        return {"momentum": np.zeros(shape, f32)}

    def orthogonalize(self, x):
        tall = x.shape[0] > x.shape[1]
        if tall:
            x = x.T
        for _ in range(self.iterations):
            gram = x @ x.T
            x = self.a * x + (self.b * gram + self.c * gram @ gram) @ x
        return x.T if tall else x

    def step(self, w, g, s, t, epoch, multiplier):
        s["momentum"] = self.beta * s["momentum"] + g
        u = g + self.beta * s["momentum"] if self.nesterov else s["momentum"]
        x = u * f(1.0 / (np.linalg.norm(u.astype(np.float64)) + self.eps))
        x = self.orthogonalize(x.astype(f32))
        lr = self.alpha * f(multiplier)
        scale = f(float(lr) * math.sqrt(max(1.0, w.shape[0] / w.shape[1])))
        return w - (lr * self.wd) * w - scale * x


def run(rule, w, gradients, epochs=None, multipliers=None, round_to=None):
    """Parameters after each step; round_to is a numpy dtype the parameter is stored in."""
    w = np.array(w, f32)
    if round_to is not None:
        w = w.astype(round_to).astype(f32)
    state = rule.init(w.shape)
    history = []
    for t, g in enumerate(gradients, start=1):
        g = np.asarray(g, f32)
        epoch = epochs[t - 1] if epochs else 0
        multiplier = multipliers[t - 1] if multipliers else 1.0
        w = rule.step(w, g, state, t, epoch, multiplier).astype(f32)
        if round_to is not None:
            w = w.astype(round_to).astype(f32)
        history.append(w)
    return history, state

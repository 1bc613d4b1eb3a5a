"""Numpy references of scaled-dot-product attention and rotary position embedding (float64).

Masks: query i of a row with Lq queries and L keys has its diagonal at key i (top-left kinds) or
at key i + L - Lq (bottom-right kinds). Causal and sliding kinds keep the keys at most
``right`` after the diagonal; a sliding window (``left`` > 0) only those fewer than ``left`` before
it. ALiBi subtracts ``slope[h] * (diagonal - j)`` from the scores, with the slopes of Press, Smith and
Lewis, "Train Short, Test Long" (ICLR 2022). Query rows past Lq, and rows that see no key, are zero.
"""

import math

import numpy as np

BOTTOM_RIGHT = ("causal_bottom_right", "sliding_window_bottom_right")


def alibi_slopes(heads):
    def power_of_two(n):
        start = 2.0 ** (-8.0 / n)
        return [start ** (h + 1) for h in range(n)]
    closest = 2 ** int(math.floor(math.log2(heads)))
    slopes = power_of_two(closest)
    if closest != heads:
        slopes += power_of_two(2 * closest)[0::2][: heads - closest]
    return np.array(slopes)


def attention(q, k, v, mask="none", left=0, right=0, alibi=False, scale=None, bias=None, q_lengths=None, kv_lengths=None,
              keep=None):
    """q [B, Hq, Sq, D], k [B, Hkv, Skv, D], v [B, Hkv, Skv, Dv]; bias broadcasts to [B, Hq, Sq, Skv];
    keep (optional) multiplies the probabilities (dropout)."""
    B, Hq, Sq, D = q.shape
    Hkv, Skv = k.shape[1], k.shape[2]
    group = Hq // Hkv
    scale = 1.0 / math.sqrt(D) if scale is None else scale
    q_lengths = [Sq] * B if q_lengths is None else q_lengths
    kv_lengths = [Skv] * B if kv_lengths is None else kv_lengths
    slopes = alibi_slopes(Hq) if alibi else None
    out = np.zeros((B, Hq, Sq, v.shape[3]))
    for b in range(B):
        Lq, L = int(q_lengths[b]), int(kv_lengths[b])
        for h in range(Hq):
            for i in range(Lq):
                diagonal = i + (L - Lq if mask in BOTTOM_RIGHT else 0)
                scores = np.full(Skv, -np.inf)
                for j in range(L):
                    if mask != "none" and (j > diagonal + right or (left > 0 and j <= diagonal - left)):
                        continue
                    score = scale * q[b, h, i] @ k[b, h // group, j]
                    if bias is not None:
                        score += np.broadcast_to(bias, (B, Hq, Sq, Skv))[b, h, i, j]
                    if alibi:
                        score -= slopes[h] * (diagonal - j)
                    scores[j] = score
                if np.all(np.isinf(scores)):
                    continue
                p = np.exp(scores - scores.max())
                p /= p.sum()
                if keep is not None:
                    p = p * keep[b, h, i]
                out[b, h, i] = p @ v[b, h // group]
    return out


def rope_frequencies(rotary_dim, base=10000.0, kind="none", factor=1.0, original=0, sequence_end=0, attention_factor=None,
                     beta_fast=32.0, beta_slow=1.0, low_freq_factor=1.0, high_freq_factor=4.0, short_factors=(), long_factors=()):
    """(inverse frequencies [rotary_dim / 2], cos/sin factor) of the published scalings."""
    half = rotary_dim // 2
    exponents = 2.0 * np.arange(half) / rotary_dim
    inv = 1.0 / base ** exponents
    scale = 1.0
    if kind == "linear":  # position interpolation
        inv = inv / factor
    elif kind == "dynamic_ntk":
        length = max(sequence_end, original)
        inv = 1.0 / (base * (factor * length / original - (factor - 1)) ** (rotary_dim / (rotary_dim - 2))) ** exponents
    elif kind == "yarn":
        def correction(rotations):
            return rotary_dim * math.log(original / (rotations * 2 * math.pi)) / (2 * math.log(base))
        low = max(math.floor(correction(beta_fast)), 0)
        high = min(math.ceil(correction(beta_slow)), rotary_dim - 1)
        if low == high:
            high += 0.001
        ramp = np.clip((np.arange(half) - low) / (high - low), 0, 1)
        extrapolation = 1 - ramp
        inv = (inv / factor) * (1 - extrapolation) + inv * extrapolation
        scale = 0.1 * math.log(factor) + 1.0 if factor > 1 else 1.0
    elif kind == "longrope":
        factors = np.array(long_factors if sequence_end > original else short_factors)
        inv = inv / factors
        scale = math.sqrt(1 + math.log(factor) / math.log(original)) if factor > 1 else 1.0
    elif kind == "llama3":
        low_wavelength, high_wavelength = original / low_freq_factor, original / high_freq_factor
        wavelength = 2 * math.pi / inv
        smooth = (original / wavelength - low_freq_factor) / (high_freq_factor - low_freq_factor)
        blended = (1 - smooth) * inv / factor + smooth * inv
        inv = np.where(wavelength > low_wavelength, inv / factor, np.where(wavelength >= high_wavelength, blended, inv))
    if attention_factor is not None:
        scale = attention_factor
    return inv, scale


def rope(x, positions, rotary_dim=0, interleaved=False, **scaling):
    """x [..., S, H, D] rotated by positions [..., S] (broadcast over heads)."""
    D = x.shape[-1]
    R = D if rotary_dim == 0 else rotary_dim
    inv, scale = rope_frequencies(R, **scaling)
    angles = np.asarray(positions, dtype=np.float64)[..., None, None] * inv
    cos, sin = np.cos(angles) * scale, np.sin(angles) * scale
    out = x.astype(np.float64).copy()
    first = np.arange(0, R, 2) if interleaved else np.arange(R // 2)
    second = first + 1 if interleaved else first + R // 2
    a, b = x[..., first], x[..., second]
    out[..., first] = a * cos - b * sin
    out[..., second] = b * cos + a * sin
    return out


def softplus(z):
    return np.maximum(z, 0) + np.log1p(np.exp(-np.abs(z)))


def bce(z, y):
    """Binary cross-entropy of logits, elementwise."""
    return softplus(z) - z * y


def philox_first_words(key, counters):
    """Philox-4x32-10 (Salmon et al., "Parallel Random Numbers: As Easy as 1, 2, 3", SC 2011): the
    first output word for each 64-bit counter, with a 64-bit key."""
    m0, m1, w0, w1 = np.uint64(0xD2511F53), np.uint64(0xCD9E8D57), np.uint64(0x9E3779B9), np.uint64(0xBB67AE85)
    mask = np.uint64(0xFFFFFFFF)
    counters = np.asarray(counters, dtype=np.uint64)
    c0, c1 = counters & mask, counters >> np.uint64(32)
    c2, c3 = np.zeros_like(c0), np.zeros_like(c0)
    k0, k1 = np.uint64(key & 0xFFFFFFFF), np.uint64(key >> 32)
    for _ in range(10):
        p0, p1 = m0 * c0, m1 * c2
        c0, c1, c2, c3 = ((p1 >> np.uint64(32)) ^ c1 ^ k0) & mask, p1 & mask, ((p0 >> np.uint64(32)) ^ c3 ^ k1) & mask, p0 & mask
        k0, k1 = (k0 + w0) & mask, (k1 + w1) & mask
    return c0


def attention_keep(probability, seed, offset, shape):
    """The dropout factors [B, Hq, Sq, Skv] of attention probabilities: 1 / (1 - p) for the kept ones
    (uniform draw >= p, a 24-bit uniform of counter offset + flat index), 0 for the dropped."""
    counters = offset + np.arange(int(np.prod(shape)), dtype=np.uint64).reshape(shape)
    uniform = (philox_first_words(seed, counters) >> np.uint64(8)).astype(np.float64) / 16777216.0
    p = np.float32(probability)
    return np.where(uniform >= p, 1.0 / (1.0 - float(p)), 0.0)

// kavo.physical.AttentionTensorLayout, AttentionMaskKind and RotaryScalingKind.

#include "core/physical/ExpressionBinders.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Implementation/Expression/AttentionKinds.h"
#include "DeepLearning/Implementation/Expression/RotaryPositionEmbeddingOptions.h"

namespace Kavo::PythonBindings {

using KavoImplementation::AttentionMaskKind;
using KavoImplementation::AttentionTensorLayout;
using KavoImplementation::RotaryScalingKind;

// Each enumeration is created on the module, given its members and then assigned its public module
// name. nanobind converts default arguments while a function is being defined, so a binding that
// uses one of these values as a default can be defined only after this has run.
void bindAttentionKinds(nb::module_ &physical) {
    nb::enum_<AttentionTensorLayout> layout(physical, "AttentionTensorLayout",
                                            "\nThe layout of the cuDNN SDPA expression stages' operands.\n\n"
                                            "The semantic tensor shape is always [B, H, S, D]. bhsd stores that order; bshd stores batch,\n"
                                            "sequence, heads, head dimension. Ragged (packed) attention needs bshd physical layouts for\n"
                                            "Q, K, V and O, so that ragged offsets index packed, token-contiguous storage.\n");
    // The choice changes the storage order, not the shape that callers state. For example, a
    // tensor of shape [2, 4, 8, 16] has 4 heads and a sequence length of 8 under both values; with
    // bshd it is stored as 2, 8, 4, 16.
    layout.value("bhsd", AttentionTensorLayout::BHSD).value("bshd", AttentionTensorLayout::BSHD);
    setPublicModule(layout, "kavo.physical");

    nb::enum_<AttentionMaskKind> mask(physical, "AttentionMaskKind",
                                      "\nThe mask of scaled-dot-product attention.\n\n"
                                      "The top-left kinds use standard top-left diagonal semantics. The bottom-right kinds support\n"
                                      "decode-style alignment, but the cuDNN primary SDPA path requires additive bias, ALiBi and\n"
                                      "dropout to be off for them. ALiBi requires a causal or sliding diagonal mask with\n"
                                      "diagonal_right_bound 0.\n");
    // The two alignments differ when query and key lengths differ. With 1 query and 4 keys, a
    // causal top-left mask lets the query see key 0 only, while the bottom-right one lines up the
    // last query with the last key, so all 4 keys are visible. The member "none" is an enumeration
    // value and not Python's None.
    mask.value("none", AttentionMaskKind::NONE)
        .value("causal_top_left", AttentionMaskKind::CAUSAL_TOP_LEFT)
        .value("causal_bottom_right", AttentionMaskKind::CAUSAL_BOTTOM_RIGHT)
        .value("sliding_window_top_left", AttentionMaskKind::SLIDING_WINDOW_TOP_LEFT)
        .value("sliding_window_bottom_right", AttentionMaskKind::SLIDING_WINDOW_BOTTOM_RIGHT);
    setPublicModule(mask, "kavo.physical");

    nb::enum_<RotaryScalingKind> scaling(physical, "RotaryScalingKind",
                                         "\nThe RoPE scaling parameterisation for Expression.rotary_position_embedding and for the\n"
                                         "layer kavo.layers.Attention. The high-level attention layer supports all six values.\n");
    // A C++ enumerator needs an entry in this chain to be usable from Python; nanobind cannot
    // convert an unlisted value into a member.
    scaling.value("none", RotaryScalingKind::NONE)
        .value("linear", RotaryScalingKind::LINEAR)
        .value("dynamic_ntk", RotaryScalingKind::DYNAMIC_NTK)
        .value("yarn", RotaryScalingKind::YARN)
        .value("longrope", RotaryScalingKind::LONGROPE)
        .value("llama3", RotaryScalingKind::LLAMA3);
    setPublicModule(scaling, "kavo.physical");
}

}  // namespace Kavo::PythonBindings

"""The enumerations of attention and rotary position embedding in kavo.physical."""

import pytest

import kavo.physical as physical

ENUMS = {
    "AttentionTensorLayout": {"bhsd": 0, "bshd": 1},
    "AttentionMaskKind": {"none": 0, "causal_top_left": 1, "causal_bottom_right": 2, "sliding_window_top_left": 3,
                          "sliding_window_bottom_right": 4},
    "RotaryScalingKind": {"none": 0, "linear": 1, "dynamic_ntk": 2, "yarn": 3, "longrope": 4, "llama3": 5},
}


@pytest.mark.parametrize("name, members", ENUMS.items())
def test_members_values_and_module(name, members):
    enum = getattr(physical, name)
    assert {member.name: member.value for member in enum} == members
    assert enum.__module__ == "kavo.physical"


def test_rotary_scaling_kind_docstring_names_both_users():
    doc = physical.RotaryScalingKind.__doc__
    assert "Expression.rotary_position_embedding" in doc and "kavo.layers.Attention" in doc

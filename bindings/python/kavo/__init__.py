"""kavo: declare, train and run deep-learning networks.

The classes live in the compiled extension ``kavo._kavo``; this package publishes them under
their public module names (``kavo.layers``, ``kavo.physical``, ``kavo.data``, ...).
"""

import sys as _sys
import types as _types

from . import _kavo
from ._kavo import *  # noqa: F401,F403

__version__ = _kavo.__version__
__git_version__ = _kavo.__git_version__
__doc__ = _kavo.__doc__


def _publish(name, module):
    _sys.modules[f"{__name__}.{name}"] = module
    globals()[name] = module
    return module


for _name in ("activations", "initializers", "layers", "losses", "metrics", "optimizers", "physical", "random"):
    _publish(_name, getattr(_kavo, _name))

for _name in ("classification", "detection", "distribution", "gan", "metric_learning", "ranking", "segmentation"):
    _sys.modules[f"{__name__}.losses.{_name}"] = getattr(_kavo.losses, _name)


def _module_of_classes(name, doc, source, module_name):
    """A module holding the members of `source` whose __module__ is `module_name`."""
    module = _types.ModuleType(f"{__name__}.{name}", doc)
    for attribute, value in vars(source).items():
        if not attribute.startswith("_") and getattr(value, "__module__", None) == module_name:
            setattr(module, attribute, value)
    return _publish(name, module)


def _module_of_names(name, doc, source, names):
    """A module holding the named members of `source`."""
    module = _types.ModuleType(f"{__name__}.{name}", doc)
    for attribute in names:
        setattr(module, attribute, getattr(source, attribute))
    return _publish(name, module)


# Parameter references, ParameterSpecifications and constraints are classes of the top-level module,
# published under these paths as well.
_module_of_names("parameters", "Kavo parameter references and declared parameters", _kavo,
                 ("ParameterReference", "BoundParameter", "ParameterSpecification"))
_module_of_names("constraints", "Kavo parameter constraints", _kavo,
                 ("ParameterConstraint", "NonNegativeParameterConstraint", "NonPositiveParameterConstraint",
                  "MinParameterConstraint", "MaxParameterConstraint", "MinMaxParameterConstraint"))

# The data and training classes share one extension sub-module and are told apart by __module__.
_module_of_classes("data", "Kavo datasets, layouts and batching", _kavo.training, "kavo.data")
_module_of_classes("training", _kavo.training.__doc__, _kavo.training, "kavo.training")



def _name_properties(module, seen):
    """Gives every bound read-only property its attribute name, so that assigning to one names it."""
    if id(module) in seen:
        return
    seen.add(id(module))
    for value in vars(module).values():
        if isinstance(value, _types.ModuleType) and value.__name__.startswith(_kavo.__name__):
            _name_properties(value, seen)
        elif isinstance(value, type):
            _name_class_properties(value, seen)


def _name_class_properties(cls, seen):
    if id(cls) in seen:
        return
    seen.add(id(cls))
    for attribute, member in vars(cls).items():
        if isinstance(member, type):
            _name_class_properties(member, seen)
        elif isinstance(member, property) and hasattr(member, "__set_name__") and not getattr(member, "__name__", None):
            member.__set_name__(cls, attribute)


_name_properties(_kavo, set())

del _name

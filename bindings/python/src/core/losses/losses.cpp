// kavo.losses and its seven family sub-modules.

#include "core/support/Binders.h"

namespace Kavo::PythonBindings {

void bind_losses(nb::module_ &losses) {
    losses.doc() = "Kavo losses";
    struct Family {
        const char *name;
        const char *doc;
    };
    static constexpr Family families[] = {
        {"classification", "Kavo classification losses"},
        {"detection", "Kavo object detection losses"},
        {"distribution", "Kavo distributional likelihood and deviance losses"},
        {"gan", "Kavo GAN losses"},
        {"metric_learning", "Kavo metric learning losses"},
        {"ranking", "Kavo ranking losses"},
        {"segmentation", "Kavo segmentation losses"},
    };
    for (const Family &family : families) {
        nb::module_ submodule = losses.def_submodule(family.name);
        submodule.doc() = family.doc;
    }
}

}  // namespace Kavo::PythonBindings

#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <utility>
#include <vector>

namespace Kavo::PythonBindings {

// Bound classes carry the public module name of the package ("kavo.layers"), not the
// extension's internal one.
inline void setPublicModule(nanobind::handle boundClass, const char *moduleName) {
    nanobind::setattr(boundClass, "__module__", nanobind::str(moduleName));
}

// The binding library names a class after the __name__ its module has when the class is created,
// and its own messages ("no constructor defined!", "object has no attribute") use that name. While
// the module body runs, each module filled with public classes carries its public name;
// restoreModuleNames() gives every module its own name back when the body is done.
inline std::vector<std::pair<nanobind::module_, nanobind::object>> &modulesUnderPublicNames() {
    static std::vector<std::pair<nanobind::module_, nanobind::object>> modules;
    return modules;
}

inline void usePublicModuleName(nanobind::module_ &module, const char *publicName) {
    bool known = false;
    for (auto &[held, ownName] : modulesUnderPublicNames())
        known = known || held.is(module);
    if (!known)
        modulesUnderPublicNames().emplace_back(module, nanobind::getattr(module, "__name__"));
    nanobind::setattr(module, "__name__", nanobind::str(publicName));
}

// A sub-module named after the module's own name, whatever name the module carries for now.
inline nanobind::module_ defineSubmodule(nanobind::module_ &parent, const char *name) {
    for (auto &[module, ownName] : modulesUnderPublicNames())
        if (module.is(parent)) {
            nanobind::object publicName = nanobind::getattr(parent, "__name__");
            nanobind::setattr(parent, "__name__", ownName);
            nanobind::module_ submodule = parent.def_submodule(name);
            nanobind::setattr(parent, "__name__", publicName);
            return submodule;
        }
    return parent.def_submodule(name);
}

inline void restoreModuleNames() {
    for (auto &[module, ownName] : modulesUnderPublicNames())
        nanobind::setattr(module, "__name__", ownName);
    modulesUnderPublicNames().clear();
}

}  // namespace Kavo::PythonBindings

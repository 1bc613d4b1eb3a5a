/*
 * Keeps an ordered list of input-to-field bindings in which each input name occurs at most once.
 * bind() enforces that through find(), and byExactName() builds a whole list by walking the
 * network's layers and looking each external input up in the dataset's schema.
 */
#include "DeepLearning/Api/Data/DatasetInputBindings.h"

#include <stdexcept>

#include "DeepLearning/Api/Data/NamedDataset.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {
namespace {

bool endsWith(const std::string &text, const std::string &suffix) {
    // The size test comes first because the unsigned subtraction would wrap for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "<name>" of "<name>.values" or "<name>.offsets", or empty.
std::string raggedInputBase(const std::string &inputName) {
    // "tokens.values" and "tokens.offsets" both give "tokens"; a bare ".values" gives an empty
    // text, just like a name without either suffix.
    for (const char *suffix : {".values", ".offsets"})
        if (endsWith(inputName, suffix))
            return inputName.substr(0, inputName.size() - std::string(suffix).size());
    return {};
}

// 'a', 'b'
std::string quotedList(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "'" : ", '") + name + "'";
    return text.empty() ? "<none>" : text;
}

}  // namespace

DatasetInputBindings &DatasetInputBindings::bind(const NetworkInput &networkInput, const DatasetField &field) {
    return bind(networkInput.getName(), field);
}

DatasetInputBindings &DatasetInputBindings::bind(const std::string &networkInputName, const DatasetField &field) {
    if (const Binding *existing = find(networkInputName))
        throw std::invalid_argument("DatasetInputBindings: network input '" + networkInputName +
                                    "' is already bound to dataset field '" + existing->fieldName + "'.");
    _bindings.push_back(Binding{networkInputName, field.id, field.name});
    return *this;
}

// The pointer leads into _bindings, so a later bind() may invalidate it.
const DatasetInputBindings::Binding *DatasetInputBindings::find(const std::string &networkInputName) const {
    for (const Binding &binding : _bindings)
        if (binding.networkInputName == networkInputName)
            return &binding;
    return nullptr;
}

DatasetInputBindings DatasetInputBindings::byExactName(const Network &network, const NamedDataset &dataset) {
    const DatasetSchema &schema = dataset.getSchema();
    DatasetInputBindings bindings;
    for (const std::shared_ptr<Layer> &layer : network.getLayers()) {
        auto input = std::dynamic_pointer_cast<NetworkInput>(layer);
        if (input == nullptr || !input->isExternal())
            continue;
        const std::string name = input->getName();
        // An input with the exact name of a ragged field is not bound here; it goes on to the
        // suffix test below.
        if (schema.contains(name) && schema.getField(name).kind != DatasetFieldKind::RAGGED) {
            bindings.bind(name, schema.getField(name));
            continue;
        }
        const std::string base = raggedInputBase(name);
        if (!base.empty() && schema.contains(base) && schema.getField(base).kind == DatasetFieldKind::RAGGED) {
            // Both halves of a ragged pair arrive here: "tokens.values" binds "tokens", then
            // "tokens.offsets" finds it bound and is skipped, since a second bind() would throw.
            if (bindings.find(base) == nullptr)
                bindings.bind(base, schema.getField(base));
            continue;
        }
        throw std::invalid_argument("DatasetInputBindings.by_exact_name: network input '" + name +
                                    "' has no dataset field of the same name; the dataset's fields are " +
                                    quotedList(schema.names()) + ".");
    }
    return bindings;
}

}  // namespace Kavo

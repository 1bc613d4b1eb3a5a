// kavo.data DatasetId, DatasetFieldKind, DatasetField and DatasetSchema: read-only views of the
// framework's dataset identity and fields.

#include "DeepLearning/Api/Data/DatasetId.h"
#include "DeepLearning/Api/Data/DatasetSchema.h"
#include "core/support/PublicModule.h"
#include "core/training/TrainingBinders.h"

namespace Kavo::PythonBindings {

// Exposes the dataset identity and schema types to Python for reading only: no constructor or
// setter is bound, so instances have to come from other bound calls. Simple properties return
// copies, while looking up a field by name returns a reference into the schema that owns it. The
// four types are registered together because a field refers to DatasetFieldKind and a schema hands
// out DatasetField objects.
void bind_dataset_schema(nb::module_ &training) {
    nb::class_<DatasetId> datasetId(training, "DatasetId");
    setPublicModule(datasetId, "kavo.data");
    datasetId.def_prop_ro("value", [](const DatasetId &self) { return self.value(); });
    datasetId.def("__str__", [](const DatasetId &self) { return self.value(); });
    datasetId.def("__repr__", [](const DatasetId &self) { return "DatasetId('" + self.value() + "')"; });
    datasetId.def("__eq__", [](const DatasetId &self, const DatasetId &other) { return self == other; }, nb::arg("other"));

    nb::enum_<DatasetFieldKind> kind(training, "DatasetFieldKind");
    setPublicModule(kind, "kavo.data");
    kind.value("DENSE", DatasetFieldKind::DENSE)
        .value("WINDOWED", DatasetFieldKind::WINDOWED)
        .value("WINDOW_MASK", DatasetFieldKind::WINDOW_MASK)
        .value("RAGGED", DatasetFieldKind::RAGGED);

    nb::class_<DatasetField> field(training, "DatasetField");
    setPublicModule(field, "kavo.data");
    field.def_prop_ro("id", [](const DatasetField &self) { return self.id; });
    field.def_prop_ro("name", [](const DatasetField &self) { return self.name; });
    field.def_prop_ro("data_type", [](const DatasetField &self) { return self.dataType; });
    // dtype and shape are second names for data_type and dimensions. Each pair reads the same
    // member, so a change to one getter has to be made to the other as well.
    field.def_prop_ro("dtype", [](const DatasetField &self) { return self.dataType; });
    field.def_prop_ro("dimensions", [](const DatasetField &self) { return self.dimensions; });
    field.def_prop_ro("shape", [](const DatasetField &self) { return self.dimensions; });
    field.def_prop_ro("kind", [](const DatasetField &self) { return self.kind; });

    nb::class_<DatasetSchema> schema(training, "DatasetSchema");
    setPublicModule(schema, "kavo.data");
    schema.def("__len__", [](const DatasetSchema &self) { return self.size(); });
    schema.def("contains", [](const DatasetSchema &self, const std::string &name) { return self.contains(name); },
               nb::arg("name"));
    // The explicit reference return type avoids copying the field, and reference_internal keeps
    // the schema alive for as long as Python holds the field. Dropping the policy could leave that
    // object pointing into a destroyed schema. A name that is not found is left to getField.
    schema.def(
        "field", [](const DatasetSchema &self, const std::string &name) -> const DatasetField & { return self.getField(name); },
        nb::arg("name"), nb::rv_policy::reference_internal);
    // Same lookup and lifetime rule as field(). The key is a name, not a position, so schema[0]
    // does not match the argument type.
    schema.def(
        "__getitem__",
        [](const DatasetSchema &self, const std::string &name) -> const DatasetField & { return self.getField(name); },
        nb::arg("name"), nb::rv_policy::reference_internal);
    schema.def_prop_ro("fields", [](const DatasetSchema &self) { return self.fields(); });
    schema.def_prop_ro("names", [](const DatasetSchema &self) { return self.names(); });
}

}  // namespace Kavo::PythonBindings

/*
 * Turns a record's description into an OpenAPI schema by acting as the visitor that json::Describe
 * reports to. StructuralSchema starts a root Builder; the describe function calls back the method
 * that fits the value, and that method fills schema_. Nested values go to fresh Builders, whereas
 * a record's members report to the record's own Builder, which gathers their properties and
 * required names.
 */
#include "apis/pellix/v1alpha1/crdgen/schema.h"

namespace mv::pellix::v1alpha1::crdgen {

using nlohmann::json;

namespace {

// Builds the schema of one value; each member gets a builder of its own.
class Builder final : public mv::json::Describer {
 public:
  explicit Builder(bool root = false) : root_(root) {}

  // Callable on an rvalue only, since it moves the schema out and leaves the builder spent.
  json Build(mv::json::DescribeFn fn) && {
    fn(*this);
    return std::move(schema_);
  }

  // mv::json::Describer
  void Scalar(ScalarKind kind) override {
    // There is no default: a new ScalarKind needs a case here, or schema_ stays null.
    switch (kind) {
      case ScalarKind::kBool:
        schema_ = {{"type", "boolean"}};
        break;
      case ScalarKind::kInt32:
        schema_ = {{"type", "integer"}, {"format", "int32"}};
        break;
      case ScalarKind::kInt64:
        schema_ = {{"type", "integer"}, {"format", "int64"}};
        break;
      case ScalarKind::kNumber:
        schema_ = {{"type", "number"}};
        break;
      case ScalarKind::kString:
        schema_ = {{"type", "string"}};
        break;
      case ScalarKind::kBytes:
        schema_ = {{"type", "string"}, {"format", "byte"}};
        break;
      case ScalarKind::kDateTime:
        schema_ = {{"type", "string"}, {"format", "date-time"}};
        break;
      case ScalarKind::kDuration:
        schema_ = {{"type", "string"}, {"format", "duration"}};
        break;
    }
  }
  void Array(mv::json::DescribeFn items) override {
    schema_ = {{"type", "array"}, {"items", Builder().Build(items)}};
  }
  void Map(mv::json::DescribeFn values) override {
    schema_ = {{"type", "object"}, {"additionalProperties", Builder().Build(values)}};
  }
  void Record(mv::json::DescribeFn members) override {
    // Must come before members(*this), because Member writes into properties.
    schema_ = {{"type", "object"}, {"properties", json::object()}};
    members(*this);
    // The key is left out when no member is required, instead of writing an empty list.
    if (required_.empty()) return;
    schema_["required"] = std::move(required_);
    required_ = json::array();
  }
  void Member(std::string_view name, uint32_t flags, std::span<const std::string_view> values,
              mv::json::DescribeFn type) override {
    json sub;
    // A nested member called metadata still gets its full schema, since inner Builders have root_
    // false.
    if (root_ && name == "metadata") {
      sub = {{"type", "object"}};
    } else {
      sub = Builder().Build(type);
      // Tests one bit, as flags can be combined.
      if (flags & mv::json::kRequired) required_.push_back(std::string(name));
    }
    if (!values.empty()) {
      json e = json::array();
      for (auto v : values) e.push_back(std::string(v));
      sub["enum"] = std::move(e);
    }
    schema_["properties"][std::string(name)] = std::move(sub);
  }
  // Adds no marker: an optional value has the same schema as a plain one.
  void Optional(mv::json::DescribeFn inner) override { schema_ = Builder().Build(inner); }
  void FreeForm() override { schema_ = {{"x-kubernetes-preserve-unknown-fields", true}}; }
  void EmbeddedObject() override {
    schema_ = {{"type", "object"},
               {"x-kubernetes-embedded-resource", true},
               {"x-kubernetes-preserve-unknown-fields", true}};
  }

 private:
  const bool root_;
  json schema_;
  json required_ = json::array();
};

}  // namespace

json StructuralSchema(mv::json::DescribeFn root) { return Builder(/*root=*/true).Build(root); }

}  // namespace mv::pellix::v1alpha1::crdgen

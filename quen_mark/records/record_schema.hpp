#pragma once
// Declarative request records. A RecordSchema<R> lists R's fields in declaration order, each with
// its kind, whether it is required, whether it takes null, and its constraints; it turns a decoded
// JSON body into an R or throws ValidationFailed with one entry per failing value, in declaration
// order, then one per refused undeclared key. Defaults are R's own member initialisers.
//
// Validation runs fully before anything is copied or moved into the record, so the error entries
// always see the body as it was sent, and parse(Json&&) moves large texts instead of copying them.
//
// A schema is built once and is then read-only: parse and to_mapping may run on many threads.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quen_mark/records/value_checks.hpp"
#include "quen_mark/support/json.hpp"
#include "quen_mark/support/validation_failed.hpp"

namespace quen_mark {

// A field without a default must be present; one with a default keeps R's initial value when absent.
enum class Need { required, has_default };
// What happens to keys the record does not declare.
enum class Extras { forbid, ignore };

template <class R>
class RecordSchema {
 public:
  RecordSchema(std::string class_name, Extras extras) : class_name_(std::move(class_name)), extras_(extras) {}

  RecordSchema& text(std::string name, std::string R::*member, Need need, TextBounds bounds = {}) {
    return add(
        std::move(name), need, false,
        [bounds](const Json& v, const Json& loc, Json& errors) { check_text(v, bounds, loc, errors); },
        [member](R& r, const Json& v) { r.*member = v.get<std::string>(); },
        [member](R& r, Json& v) { r.*member = std::move(v.get_ref<std::string&>()); },
        [member](const R& r) { return Json(r.*member); });
  }

  // A text or null; null and absence both leave the field empty.
  RecordSchema& nullable_text(std::string name, std::optional<std::string> R::*member, TextBounds bounds = {}) {
    return add(
        std::move(name), Need::has_default, true,
        [bounds](const Json& v, const Json& loc, Json& errors) { check_text(v, bounds, loc, errors); },
        [member](R& r, const Json& v) { r.*member = v.get<std::string>(); },
        [member](R& r, Json& v) { r.*member = std::move(v.get_ref<std::string&>()); },
        [member](const R& r) { return r.*member ? Json(*(r.*member)) : Json(nullptr); });
  }

  RecordSchema& integer(std::string name, std::int64_t R::*member, Need need, IntegerBounds bounds) {
    auto assign = [member](R& r, const Json& v) { r.*member = integer_value(v); };
    return add(
        std::move(name), need, false,
        [bounds](const Json& v, const Json& loc, Json& errors) { check_integer(v, bounds, loc, errors); }, assign,
        assign, [member](const R& r) { return Json(r.*member); });
  }

  RecordSchema& boolean(std::string name, bool R::*member, Need need) {
    auto assign = [member](R& r, const Json& v) { r.*member = boolean_value(v); };
    return add(
        std::move(name), need, false,
        [](const Json& v, const Json& loc, Json& errors) { check_boolean(v, loc, errors); }, assign, assign,
        [member](const R& r) { return Json(r.*member); });
  }

  RecordSchema& literal(std::string name, std::string R::*member, Need need, std::vector<std::string> choices) {
    return add(
        std::move(name), need, false,
        [set = LiteralSet(std::move(choices))](const Json& v, const Json& loc, Json& errors) {
          check_literal(v, set, loc, errors);
        },
        [member](R& r, const Json& v) { r.*member = v.get<std::string>(); },
        [member](R& r, Json& v) { r.*member = std::move(v.get_ref<std::string&>()); },
        [member](const R& r) { return Json(r.*member); });
  }

  // A nested record or null; null and absence both leave the field empty. `schema` must outlive this.
  template <class N>
  RecordSchema& nullable_record(std::string name, std::optional<N> R::*member, const RecordSchema<N>& schema) {
    const RecordSchema<N>* nested = &schema;
    return add(
        std::move(name), Need::has_default, true,
        [nested](const Json& v, const Json& loc, Json& errors) { nested->check_nested(v, loc, errors); },
        [member, nested](R& r, const Json& v) { r.*member = nested->build(v); },
        [member, nested](R& r, Json& v) { r.*member = nested->build(v, true); },
        [member, nested](const R& r) { return r.*member ? nested->to_mapping(*(r.*member)) : Json(nullptr); });
  }

  // Validates the whole request body (loc "body", then the field names).
  // (The const_cast is safe: without `take` nothing writes to the body.)
  R parse(const Json& body) const { return parse_body(const_cast<Json&>(body), false); }
  R parse(Json&& body) const { return parse_body(body, true); }

  // Every field in declaration order, defaults filled in, nested records as nested mappings.
  Json to_mapping(const R& record) const {
    Json mapping = Json::object();
    for (const auto& field : fields_) mapping[field.name] = field.mapping(record);
    return mapping;
  }

  // Used by an enclosing schema: the entries of `value` as this record at `loc`.
  void check_nested(const Json& value, const Json& loc, Json& errors) const {
    if (!value.is_object()) {
      add_error(errors, "model_type", loc, "Input should be a valid dictionary or instance of " + class_name_, value,
                {{"class_name", class_name_}});
      return;
    }
    check_members(value, loc, errors);
  }

  // The record of an object that passed its checks; with `take` its texts are moved out of `object`.
  R build(Json& object, bool take) const {
    R record{};
    for (const auto& field : fields_) {
      const auto found = object.find(field.name);
      if (found == object.end() || found->is_null()) continue;
      take ? field.take(record, *found) : field.assign(record, *found);
    }
    return record;
  }
  R build(const Json& object) const { return build(const_cast<Json&>(object), false); }

 private:
  struct Field {
    std::string name;
    Need need;
    bool nullable;
    std::function<void(const Json&, const Json&, Json&)> check;
    std::function<void(R&, const Json&)> assign;
    std::function<void(R&, Json&)> take;
    std::function<Json(const R&)> mapping;
  };

  template <class Check, class Assign, class Take, class Mapping>
  RecordSchema& add(std::string name, Need need, bool nullable, Check check, Assign assign, Take take,
                    Mapping mapping) {
    fields_.push_back(Field{std::move(name), need, nullable, std::move(check), std::move(assign), std::move(take),
                            std::move(mapping)});
    return *this;
  }

  bool declares(const std::string& key) const {
    for (const auto& field : fields_) {
      if (field.name == key) return true;
    }
    return false;
  }

  void check_members(const Json& object, const Json& loc, Json& errors) const {
    for (const auto& field : fields_) {
      const auto found = object.find(field.name);
      if (found == object.end()) {
        if (field.need == Need::required)
          add_error(errors, "missing", child_loc(loc, field.name), "Field required", object);
      } else if (!(found->is_null() && field.nullable)) {
        field.check(*found, child_loc(loc, field.name), errors);
      }
    }
    if (extras_ == Extras::ignore) return;
    for (const auto& [key, value] : object.items()) {
      if (!declares(key))
        add_error(errors, "extra_forbidden", child_loc(loc, key), "Extra inputs are not permitted", value);
    }
  }

  // `take` is true only when the caller handed the body over, so moving out of it is allowed.
  R parse_body(Json& body, bool take) const {
    const Json loc = Json::array({"body"});
    Json errors = Json::array();
    if (!body.is_object()) {
      add_error(errors, "model_attributes_type", loc,
                "Input should be a valid dictionary or object to extract fields from", body);
      throw ValidationFailed(std::move(errors));
    }
    check_members(body, loc, errors);
    if (!errors.empty()) throw ValidationFailed(std::move(errors));
    return build(body, take);
  }

  std::string class_name_;
  Extras extras_;
  std::vector<Field> fields_;
};

}  // namespace quen_mark

#pragma once
// The bodies and answers of the institution router. The logo and list rules
// are part of the body's shape, so a refused logo or a repeated name comes
// back in the same 422 listing as any other failed field.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/schemas/schema.h"
#include "services/institution.h"

namespace kiv::api {

namespace schema {

// Text or null: null (or absent) keeps the stored logo, "" removes it,
// anything else must pass the logo rule.
template <class T, class V>
class LogoField : public detail::Field<T, V, LogoField<T, V>> {
  using Parent = detail::Field<T, V, LogoField<T, V>>;

 public:
  using Parent::Parent;
  std::optional<std::string> convert(const nlohmann::json& v, std::vector<Issue>& issues) const {
    if (!v.is_string()) {
      this->fail(issues, "يجب أن تكون القيمة نصّاً", "string_type");
      return std::nullopt;
    }
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return s;
    if (auto problem = services::logo_problem(s)) {
      this->fail(issues, std::string(*problem), "value_error");
      return std::nullopt;
    }
    return s;
  }
  nlohmann::json kind_schema() const { return {{"type", "string"}, {"format", "data-uri"}}; }
};

// A list of names, trimmed, empty entries dropped; refused when two are then equal.
template <class T, class V>
class NameListField : public detail::Field<T, V, NameListField<T, V>> {
  using Parent = detail::Field<T, V, NameListField<T, V>>;

 public:
  using Parent::Parent;
  std::optional<std::vector<std::string>> convert(const nlohmann::json& v, std::vector<Issue>& issues) const {
    if (!v.is_array()) {
      this->fail(issues, "يجب أن تكون القيمة قائمة", "list_type");
      return std::nullopt;
    }
    std::vector<std::string> entries;
    for (const auto& item : v) {
      if (!item.is_string()) {
        this->fail(issues, "يجب أن تكون عناصر القائمة نصوصاً", "string_type");
        return std::nullopt;
      }
      if (!control_characters_allowed(item.get<std::string>(), Lines::one)) {
        this->fail(issues, std::string(kControlCharacterMessage), std::string(kControlCharacterType));
        return std::nullopt;
      }
      entries.push_back(item.get<std::string>());
    }
    auto cleaned = services::clean_name_list(entries);
    if (!cleaned) {
      this->fail(issues, std::string(services::MSG_DUPLICATES), "value_error");
      return std::nullopt;
    }
    return cleaned;
  }
  nlohmann::json kind_schema() const { return {{"type", "array"}, {"items", {{"type", "string"}}}}; }
};

template <class T, class V> LogoField<T, V> logo(std::string name, V T::*m) { return {std::move(name), m}; }
template <class T, class V> NameListField<T, V> name_list(std::string name, V T::*m) { return {std::move(name), m}; }

}  // namespace schema

struct InstitutionUpdateRequest {
  std::string university_name;
  std::string college_name;
  std::string vendor_name;
  std::optional<std::string> university_logo;
  std::optional<std::string> college_logo;
  std::optional<std::vector<std::string>> stages;
  std::optional<std::vector<std::string>> subjects;
  bool confirm_rename = false;

  static const schema::Schema<InstitutionUpdateRequest>& schema();
  services::InstitutionUpdate to_update() const;
};

// The institution view, keys in their documented order.
nlohmann::ordered_json institution_out(const services::InstitutionView& v);

}  // namespace kiv::api

#pragma once
// Request body shapes, declared once per body: the generic parser validates and
// fills the struct (422 listing every failed field), and the same declaration
// describes the body in the API document. Handlers never check limits by hand.
//
//   struct Login { std::string username, password;
//                  static const schema::Schema<Login>& schema(); };
//   const schema::Schema<Login>& Login::schema() {
//     static const auto s = schema::fields<Login>(
//         schema::text("username", &Login::username).len(1, 80),
//         schema::text("password", &Login::password).len(1, 200));
//     return s;
//   }
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string_view>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::api::schema {

// One failed field: where (["body", "username"]), what (an Arabic sentence) and a
// short machine type ("missing", "string_too_long", …).
struct Issue {
  nlohmann::json loc;
  std::string msg;
  std::string type;
};

std::size_t utf8_length(const std::string& s);  // code points, as users count letters

// Which characters below the blank a text field takes. Texts are one line
// unless declared otherwise: a control character (U+0000–U+001F, U+007F) in
// a name, a number or a code is refused.
enum class Lines {
  one,    // no control character at all
  many,   // tab, line feed and carriage return allowed (notes, lists)
  any,    // everything: secrets, compared exactly as typed and never shown
};

inline constexpr std::string_view kControlCharacterMessage = "لا يجوز أن يحوي النصّ محارف تحكّم";
inline constexpr std::string_view kControlCharacterType = "string_control_character";
bool control_characters_allowed(const std::string& s, Lines lines);

template <class T>
class FieldBase {
 public:
  virtual ~FieldBase() = default;
  virtual void read(const nlohmann::json& body, T& out, std::vector<Issue>& issues) const = 0;
  virtual void describe(nlohmann::json& properties, nlohmann::json& required) const = 0;
};

template <class T>
class Schema {
 public:
  explicit Schema(std::vector<std::shared_ptr<const FieldBase<T>>> fields) : fields_(std::move(fields)) {}

  // Fills `out` from a JSON object; returns the issues (empty when valid).
  std::vector<Issue> read(const nlohmann::json& body, T& out) const {
    std::vector<Issue> issues;
    if (!body.is_object()) {
      issues.push_back({nlohmann::json::array({"body"}), "يجب أن يكون جسم الطلب كائن JSON", "model_attributes_type"});
      return issues;
    }
    for (const auto& f : fields_) f->read(body, out, issues);
    return issues;
  }

  nlohmann::json json_schema() const {
    nlohmann::json props = nlohmann::json::object(), req = nlohmann::json::array();
    for (const auto& f : fields_) f->describe(props, req);
    nlohmann::json s = {{"type", "object"}, {"properties", props}};
    if (!req.empty()) s["required"] = req;
    return s;
  }

 private:
  std::vector<std::shared_ptr<const FieldBase<T>>> fields_;
};

namespace detail {

template <class V> struct is_optional : std::false_type {};
template <class V> struct is_optional<std::optional<V>> : std::true_type { using type = V; };
template <class V> using base_t = typename std::conditional_t<is_optional<V>::value, is_optional<V>, std::type_identity<V>>::type;

inline nlohmann::json loc_of(const std::string& name) { return nlohmann::json::array({"body", name}); }

// Shared by every kind: presence, null and defaults. Kind-specific conversion
// and limits live in `convert`.
template <class T, class V, class Derived>
class Field : public FieldBase<T> {
 public:
  using Base = base_t<V>;
  Field(std::string name, V T::*member) : name_(std::move(name)), member_(member) {}

  Derived& optional() { optional_ = true; return self(); }
  Derived& nullable() { nullable_ = true; optional_ = true; return self(); }
  Derived& fallback(Base v) { fallback_ = std::move(v); optional_ = true; return self(); }
  Derived& doc(std::string d) { doc_ = std::move(d); return self(); }

  void read(const nlohmann::json& body, T& out, std::vector<Issue>& issues) const override {
    auto it = body.find(name_);
    if (it == body.end() || it->is_null()) {
      // A default stands in for an absent field only: null is a value of its
      // own, refused unless the field is declared to take it.
      if (it != body.end() && it->is_null() && !nullable_ && !is_optional<V>::value) {
        issues.push_back({loc_of(name_), "لا يقبل هذا الحقل قيمة فارغة", "null_not_allowed"});
        return;
      }
      if (fallback_) { out.*member_ = *fallback_; return; }
      if (optional_ || is_optional<V>::value) {
        if constexpr (is_optional<V>::value) out.*member_ = std::nullopt;
        return;
      }
      issues.push_back({loc_of(name_), "هذا الحقل مطلوب", "missing"});
      return;
    }
    std::optional<Base> v = self_c().convert(*it, issues);
    if (v) out.*member_ = std::move(*v);
  }

  void describe(nlohmann::json& properties, nlohmann::json& required) const override {
    nlohmann::json p = self_c().kind_schema();
    if (!doc_.empty()) p["description"] = doc_;
    if (nullable_ || is_optional<V>::value) p["nullable"] = true;
    if (fallback_) p["default"] = *fallback_;
    properties[name_] = p;
    if (!optional_ && !is_optional<V>::value && !fallback_) required.push_back(name_);
  }

 protected:
  void fail(std::vector<Issue>& issues, std::string msg, std::string type) const {
    issues.push_back({loc_of(name_), std::move(msg), std::move(type)});
  }
  std::string name_;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  const Derived& self_c() const { return static_cast<const Derived&>(*this); }
  V T::*member_;
  bool optional_ = false, nullable_ = false;
  std::optional<Base> fallback_;
  std::string doc_;
};

}  // namespace detail

template <class T, class V>
class TextField : public detail::Field<T, V, TextField<T, V>> {
  using Parent = detail::Field<T, V, TextField<T, V>>;

 public:
  using Parent::Parent;
  TextField& len(std::size_t min, std::size_t max) { min_ = min; max_ = max; return *this; }
  TextField& max(std::size_t max) { max_ = max; return *this; }
  TextField& min(std::size_t min) { min_ = min; return *this; }
  TextField& pattern(std::string re) { pattern_text_ = re; pattern_ = std::make_shared<std::regex>(re); return *this; }
  // Blanks around the value are removed before the limits are checked.
  TextField& trimmed() { trim_ = true; return *this; }
  // A text of several lines (a note, a list typed one item a line).
  TextField& multiline() { lines_ = Lines::many; return *this; }
  // A password: every character is part of it.
  TextField& secret() { lines_ = Lines::any; return *this; }

  std::optional<std::string> convert(const nlohmann::json& v, std::vector<Issue>& issues) const;
  nlohmann::json kind_schema() const {
    nlohmann::json s = {{"type", "string"}};
    if (min_) s["minLength"] = min_;
    if (max_) s["maxLength"] = *max_;
    if (!pattern_text_.empty()) s["pattern"] = pattern_text_;
    return s;
  }

 private:
  std::size_t min_ = 0;
  std::optional<std::size_t> max_;
  std::string pattern_text_;
  std::shared_ptr<std::regex> pattern_;
  bool trim_ = false;
  Lines lines_ = Lines::one;
};

template <class T, class V>
class IntField : public detail::Field<T, V, IntField<T, V>> {
  using Parent = detail::Field<T, V, IntField<T, V>>;
  using Base = detail::base_t<V>;

 public:
  using Parent::Parent;
  IntField& range(std::int64_t min, std::int64_t max) { min_ = min; max_ = max; return *this; }
  IntField& min(std::int64_t min) { min_ = min; return *this; }

  std::optional<Base> convert(const nlohmann::json& v, std::vector<Issue>& issues) const {
    std::int64_t n;
    if (v.is_number_integer()) n = v.get<std::int64_t>();
    else if (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<std::int64_t>(v.get<double>())))
      n = static_cast<std::int64_t>(v.get<double>());
    else { this->fail(issues, "يجب أن تكون القيمة عدداً صحيحاً", "int_type"); return std::nullopt; }
    if (min_ && n < *min_) { this->fail(issues, "يجب ألّا تقلّ القيمة عن " + std::to_string(*min_), "greater_than_equal"); return std::nullopt; }
    if (max_ && n > *max_) { this->fail(issues, "يجب ألّا تزيد القيمة على " + std::to_string(*max_), "less_than_equal"); return std::nullopt; }
    return static_cast<Base>(n);
  }
  nlohmann::json kind_schema() const {
    nlohmann::json s = {{"type", "integer"}};
    if (min_) s["minimum"] = *min_;
    if (max_) s["maximum"] = *max_;
    return s;
  }

 private:
  std::optional<std::int64_t> min_, max_;
};

template <class T, class V>
class BoolField : public detail::Field<T, V, BoolField<T, V>> {
  using Parent = detail::Field<T, V, BoolField<T, V>>;

 public:
  using Parent::Parent;
  std::optional<bool> convert(const nlohmann::json& v, std::vector<Issue>& issues) const {
    if (v.is_boolean()) return v.get<bool>();
    this->fail(issues, "يجب أن تكون القيمة صحيحاً أو خطأً", "bool_type");
    return std::nullopt;
  }
  nlohmann::json kind_schema() const { return {{"type", "boolean"}}; }
};

template <class T, class V>
class NumberField : public detail::Field<T, V, NumberField<T, V>> {
  using Parent = detail::Field<T, V, NumberField<T, V>>;

 public:
  using Parent::Parent;
  NumberField& range(double min, double max) { min_ = min; max_ = max; return *this; }
  std::optional<double> convert(const nlohmann::json& v, std::vector<Issue>& issues) const {
    if (!v.is_number()) { this->fail(issues, "يجب أن تكون القيمة عدداً", "float_type"); return std::nullopt; }
    double d = v.get<double>();
    if (min_ && d < *min_) { this->fail(issues, "القيمة أصغر من المسموح", "greater_than_equal"); return std::nullopt; }
    if (max_ && d > *max_) { this->fail(issues, "القيمة أكبر من المسموح", "less_than_equal"); return std::nullopt; }
    return d;
  }
  nlohmann::json kind_schema() const { return {{"type", "number"}}; }

 private:
  std::optional<double> min_, max_;
};

// A list of texts (ids, names): each item a string within the item limits.
template <class T, class V>
class TextListField : public detail::Field<T, V, TextListField<T, V>> {
  using Parent = detail::Field<T, V, TextListField<T, V>>;

 public:
  using Parent::Parent;
  TextListField& items(std::size_t max_items, std::size_t max_len) { max_items_ = max_items; max_len_ = max_len; return *this; }
  std::optional<std::vector<std::string>> convert(const nlohmann::json& v, std::vector<Issue>& issues) const {
    if (!v.is_array()) { this->fail(issues, "يجب أن تكون القيمة قائمة", "list_type"); return std::nullopt; }
    if (max_items_ && v.size() > *max_items_) { this->fail(issues, "عدد العناصر أكبر من المسموح", "too_long"); return std::nullopt; }
    std::vector<std::string> out;
    for (const auto& item : v) {
      if (!item.is_string()) { this->fail(issues, "يجب أن تكون عناصر القائمة نصوصاً", "string_type"); return std::nullopt; }
      if (max_len_ && utf8_length(item.get<std::string>()) > *max_len_) {
        this->fail(issues, "أحد العناصر أطول من المسموح", "string_too_long");
        return std::nullopt;
      }
      if (!control_characters_allowed(item.get<std::string>(), Lines::one)) {
        this->fail(issues, std::string(kControlCharacterMessage), std::string(kControlCharacterType));
        return std::nullopt;
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  nlohmann::json kind_schema() const { return {{"type", "array"}, {"items", {{"type", "string"}}}}; }

 private:
  std::optional<std::size_t> max_items_, max_len_;
};

template <class T, class V> TextField<T, V> text(std::string name, V T::*m) { return {std::move(name), m}; }
template <class T, class V> IntField<T, V> integer(std::string name, V T::*m) { return {std::move(name), m}; }
template <class T, class V> BoolField<T, V> boolean(std::string name, V T::*m) { return {std::move(name), m}; }
template <class T, class V> NumberField<T, V> number(std::string name, V T::*m) { return {std::move(name), m}; }
template <class T, class V> TextListField<T, V> text_list(std::string name, V T::*m) { return {std::move(name), m}; }

template <class T, class... F>
Schema<T> fields(F&&... f) {
  return Schema<T>({std::make_shared<const std::decay_t<F>>(std::forward<F>(f))...});
}

// Text checks shared by every text field; defined in schema.cpp.
std::optional<std::string> check_text(const nlohmann::json& v, std::size_t min, const std::optional<std::size_t>& max,
                                      const std::regex* pattern, bool trim, Lines lines, const std::string& name,
                                      std::vector<Issue>& issues);

template <class T, class V>
std::optional<std::string> TextField<T, V>::convert(const nlohmann::json& v, std::vector<Issue>& issues) const {
  return check_text(v, min_, max_, pattern_.get(), trim_, lines_, this->name_, issues);
}

}  // namespace kiv::api::schema

/*
 * Turns a fetched row's variant values into the C++ types callers ask for. A read by name is first
 * resolved to a position, and every positional read passes through the bounds check in Row::value.
 * The strict readers accept only their own kind of value and throw otherwise; the optional getters
 * wrap those same readers and turn NULL alone into an empty optional.
 */
#include "core/db_row.h"

#include <stdexcept>

namespace kiv::core {

namespace {

[[noreturn]] void kind_mismatch(const Row& r, int i, const char* wanted) {
  const char* have = "?";
  // The case numbers are the positions of the alternatives in DbValue, so reordering that variant
  // means changing them too.
  switch (r.value(i).index()) {
    case 0: have = "NULL"; break;
    case 1: have = "INTEGER"; break;
    case 2: have = "REAL"; break;
    case 3: have = "TEXT"; break;
  }
  throw std::logic_error("column '" + r.columns().at(static_cast<std::size_t>(i)) + "' holds " +
                         have + ", read as " + wanted);
}

int64_t as_int(const Row& r, int i) {
  if (auto* v = std::get_if<int64_t>(&r.value(i))) return *v;
  kind_mismatch(r, i, "integer");
}

// An INTEGER 3 reads as 3.0, but as_int does not do the reverse: a REAL 3.0 read as an integer
// throws.
double as_real(const Row& r, int i) {
  const auto& v = r.value(i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  // A REAL column keeps whole numbers as integers on disk; either is a number.
  if (auto* n = std::get_if<int64_t>(&v)) return static_cast<double>(*n);
  kind_mismatch(r, i, "real");
}

std::string as_text(const Row& r, int i) {
  if (auto* s = std::get_if<std::string>(&r.value(i))) return *s;
  kind_mismatch(r, i, "text");
}

// A NULL or a number already fails in as_text, so the error below is only for text that does not
// parse.
Instant as_instant(const Row& r, int i) {
  auto text = as_text(r, i);
  auto t = from_db_text(text);
  if (!t) throw std::logic_error("column '" + r.columns().at(static_cast<std::size_t>(i)) +
                                 "' holds no timestamp: " + text);
  return *t;
}

template <class T, class F>
std::optional<T> nullable(const Row& r, int i, F read) {
  // is_null checks the index, so a bad position throws instead of passing for NULL.
  if (r.is_null(i)) return std::nullopt;
  return read(r, i);
}

}  // namespace

// Exact, case-sensitive match from the left: with columns id, name, id the name "id" gives 0, and
// the last column is reachable only by position.
int Row::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < columns_->size(); ++i)
    if ((*columns_)[i] == name) return static_cast<int>(i);
  throw std::out_of_range("no column named '" + std::string(name) + "' in the row");
}

const DbValue& Row::value(int i) const {
  if (i < 0 || static_cast<std::size_t>(i) >= values_.size())
    throw std::out_of_range("column index " + std::to_string(i) + " out of range");
  return values_[static_cast<std::size_t>(i)];
}

bool Row::is_null(int i) const { return std::holds_alternative<std::monostate>(value(i)); }

// The get template has no general body, so a new type needs a specialisation here and its
// declaration in the header.
template <> int64_t Row::get<int64_t>(int i) const { return as_int(*this, i); }
template <> int Row::get<int>(int i) const { return static_cast<int>(as_int(*this, i)); }
// Any non-zero integer is true, so 2 reads as true.
template <> bool Row::get<bool>(int i) const { return as_int(*this, i) != 0; }
template <> double Row::get<double>(int i) const { return as_real(*this, i); }
template <> std::string Row::get<std::string>(int i) const { return as_text(*this, i); }
template <> Instant Row::get<Instant>(int i) const { return as_instant(*this, i); }

template <> std::optional<int64_t> Row::get<std::optional<int64_t>>(int i) const {
  return nullable<int64_t>(*this, i, as_int);
}
template <> std::optional<int> Row::get<std::optional<int>>(int i) const {
  return nullable<int>(*this, i, [](const Row& r, int k) { return static_cast<int>(as_int(r, k)); });
}
template <> std::optional<bool> Row::get<std::optional<bool>>(int i) const {
  // Keeps three states apart: 0 is false, NULL is empty, other integers are true.
  return nullable<bool>(*this, i, [](const Row& r, int k) { return as_int(r, k) != 0; });
}
template <> std::optional<double> Row::get<std::optional<double>>(int i) const {
  return nullable<double>(*this, i, as_real);
}
template <> std::optional<std::string> Row::get<std::optional<std::string>>(int i) const {
  return nullable<std::string>(*this, i, as_text);
}
template <> std::optional<Instant> Row::get<std::optional<Instant>>(int i) const {
  return nullable<Instant>(*this, i, as_instant);
}

}  // namespace kiv::core

#pragma once
// One fetched row: the values copied out of the statement, so a row outlives the
// statement that produced it. Typed getters by position or by column name.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"

namespace kiv::core {

// NULL, INTEGER, REAL, TEXT (a BLOB is kept as its bytes in the string).
using DbValue = std::variant<std::monostate, int64_t, double, std::string>;

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<DbValue> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& columns() const { return *columns_; }
  // Position of a column by name; throws std::out_of_range for an unknown name.
  int index_of(std::string_view name) const;
  bool is_null(int i) const;
  bool is_null(std::string_view name) const { return is_null(index_of(name)); }
  const DbValue& value(int i) const;

  // Supported: int64_t, int, bool, double, std::string, Instant and the
  // std::optional of each. A NULL read as a non-optional type, or a value of
  // the wrong kind, throws std::logic_error: that is a bug in the query.
  template <class T>
  T get(int i) const;
  template <class T>
  T get(std::string_view name) const {
    return get<T>(index_of(name));
  }
  template <class T>
  T get(const char* name) const {
    return get<T>(index_of(name));
  }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<DbValue> values_;
};

using Rows = std::vector<Row>;

template <> int64_t Row::get<int64_t>(int) const;
template <> int Row::get<int>(int) const;
template <> bool Row::get<bool>(int) const;
template <> double Row::get<double>(int) const;
template <> std::string Row::get<std::string>(int) const;
template <> Instant Row::get<Instant>(int) const;
template <> std::optional<int64_t> Row::get<std::optional<int64_t>>(int) const;
template <> std::optional<int> Row::get<std::optional<int>>(int) const;
template <> std::optional<bool> Row::get<std::optional<bool>>(int) const;
template <> std::optional<double> Row::get<std::optional<double>>(int) const;
template <> std::optional<std::string> Row::get<std::optional<std::string>>(int) const;
template <> std::optional<Instant> Row::get<std::optional<Instant>>(int) const;

}  // namespace kiv::core

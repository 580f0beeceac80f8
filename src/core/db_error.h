#pragma once
// The one error type of the database layer. It keeps SQLite's extended result
// code so that a service can tell a broken constraint (answered 400/409 in its
// own words) from a real failure (the catch-all 500).
#include <stdexcept>
#include <string>

namespace kiv::core {

class DbError : public std::runtime_error {
 public:
  DbError(int extended_code, const std::string& message)
      : std::runtime_error(message), code_(extended_code) {}

  int code() const noexcept { return code_; }               // extended code (e.g. 2067)
  int primary_code() const noexcept { return code_ & 0xff; }  // SQLITE_CONSTRAINT, SQLITE_BUSY, …
  bool is_constraint() const noexcept;                        // any SQLITE_CONSTRAINT_*
  bool is_unique() const noexcept;                            // UNIQUE or PRIMARY KEY
  bool is_busy() const noexcept;                              // SQLITE_BUSY / SQLITE_LOCKED

 private:
  int code_;
};

}  // namespace kiv::core

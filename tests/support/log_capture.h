#pragma once
// Captures what every logger writes while the object lives, through a log file
// of its own in a temporary folder, in the exact line format of kiv.log.
#include <fstream>
#include <sstream>
#include <string>

#include "core/logging.h"
#include "support/temp_dir.h"

namespace kiv::test {

class LogCapture {
 public:
  LogCapture() { file_.attach(dir_.path()); }

  std::string text() const {
    std::ifstream in(dir_.path() / "logs" / "kiv.log", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

 private:
  TempDir dir_;
  kiv::core::LogFile file_;
};

}  // namespace kiv::test

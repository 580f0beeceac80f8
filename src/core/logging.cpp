#include "core/logging.h"

#include <cstdio>
#include <map>
#include <system_error>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace kiv::core {

namespace fs = std::filesystem;

namespace {

// The compiled spdlog ignores SPDLOG_LEVEL_NAMES, so the names people know from
// every other log on the machine are written by a flag of our own.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }

 private:
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
      case spdlog::level::debug: return "DEBUG";
      case spdlog::level::info: return "INFO";
      case spdlog::level::warn: return "WARNING";
      case spdlog::level::err: return "ERROR";
      case spdlog::level::critical: return "CRITICAL";
      default: return "NOTSET";
    }
  }
};

// Python-style size rotation: kiv.log, kiv.log.1 … kiv.log.N. spdlog's own
// rotating sink names the copies kiv.1.log and rotates after the limit is passed.
class SizeRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  SizeRotatingFileSink(fs::path file, std::size_t max_bytes, int backups)
      : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups) {
    if (file_.has_parent_path()) fs::create_directories(file_.parent_path());
    open();
  }
  ~SizeRotatingFileSink() override {
    if (fp_) std::fclose(fp_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // An empty file is never rotated: a single huge line would otherwise push
    // every older copy out and leave empty ones behind.
    if (max_bytes_ > 0 && size_ > 0 && size_ + line.size() >= max_bytes_) rotate();
    if (!fp_) return;
    if (std::fwrite(line.data(), 1, line.size(), fp_) == line.size()) size_ += line.size();
    std::fflush(fp_);
  }
  void flush_() override {
    if (fp_) std::fflush(fp_);
  }

 private:
  fs::path numbered(int n) const { return fs::path(file_.string() + "." + std::to_string(n)); }

  void open() {
    fp_ = std::fopen(file_.c_str(), "ab");
    if (!fp_)
      throw std::system_error(errno, std::generic_category(), "open " + file_.string());
    std::error_code ec;
    auto sz = fs::file_size(file_, ec);
    size_ = ec ? 0 : static_cast<std::size_t>(sz);
  }

  void rotate() {
    if (fp_) {
      std::fclose(fp_);
      fp_ = nullptr;
    }
    std::error_code ec;
    fs::remove(numbered(backups_), ec);
    for (int i = backups_ - 1; i >= 1; --i) {
      if (fs::exists(numbered(i), ec)) fs::rename(numbered(i), numbered(i + 1), ec);
    }
    if (backups_ > 0) fs::rename(file_, numbered(1), ec);
    else fs::remove(file_, ec);
    // Should the rename fail (a locked file), keep writing to the one we have.
    try {
      open();
    } catch (const std::exception&) {
      fp_ = nullptr;
      size_ = 0;
    }
  }

  fs::path file_;
  std::size_t max_bytes_;
  int backups_;
  std::FILE* fp_ = nullptr;
  std::size_t size_ = 0;
};

// The logger registry: the one mutable global the program has. All loggers write
// through one distributing sink, so a file attached later reaches every logger.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> shared = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  Registry() {
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(make_line_formatter());
    shared->add_sink(console);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}

LogFile& process_log_file() {
  static LogFile* f = new LogFile();
  return *f;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelNameFlag>('*');
  f->set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n :: %v");
  return f;
}

std::shared_ptr<spdlog::sinks::sink> make_rotating_file_sink(const fs::path& file, std::size_t max_bytes,
                                                            int backups) {
  auto sink = std::make_shared<SizeRotatingFileSink>(file, max_bytes, backups);
  sink->set_formatter(make_line_formatter());
  return sink;
}

std::shared_ptr<spdlog::logger> log(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name), r.shared);
  logger->set_level(spdlog::level::info);
  r.loggers.emplace(std::string(name), logger);
  return logger;
}

void init_console_logging() { (void)registry(); }

LogFile::~LogFile() {
  std::lock_guard lock(mutex_);
  if (sink_) registry().shared->remove_sink(sink_);
}

bool LogFile::attach(const fs::path& data_dir, std::size_t max_bytes) {
  fs::path file = data_dir / "logs" / "kiv.log";
  bool failed = false;
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    if (sink_) return true;
    try {
      sink_ = make_rotating_file_sink(file, max_bytes, LOG_BACKUPS);
      path_ = file;
      registry().shared->add_sink(sink_);
    } catch (const std::exception& e) {
      sink_.reset();
      failed = true;
      failure = e.what();
    }
  }
  if (failed) {
    log()->warn("تعذّر فتح ملف السجلّ: {}", failure);
    return false;
  }
  log()->info("السجلّ: {}", file.string());
  return true;
}

fs::path LogFile::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

bool attach_log_file(const fs::path& data_dir) { return process_log_file().attach(data_dir); }

}  // namespace kiv::core

#pragma once
// Small files kept in memory: the interface's page, scripts, styles and icons
// are asked for on every load by every phone in a hall, and reading them from
// disk each time costs more than the answer itself. An entry is checked
// against the file on disk (a stat) every time it is used, so a file replaced
// on disk is served fresh at once.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace kiv::http {

struct FileCacheOptions {
  std::size_t max_file_bytes = 256 * 1024;        // larger files are streamed from disk
  std::size_t max_total_bytes = 32 * 1024 * 1024;  // an entry is charged twice its size (its gzip copy)
  // A file changed less than this long ago is served but not kept: file times
  // are coarse (a tick, or two seconds on some file systems), so a second
  // write of the same length right after the first could leave the stamp
  // unchanged.
  std::chrono::milliseconds settle{2000};
};

// What tells two versions of a file apart without reading them.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t size = -1;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

class CachedFile {
 public:
  CachedFile(std::string data, FileStamp stamp) : data_(std::move(data)), stamp_(stamp) {}
  const std::string& data() const { return data_; }
  const FileStamp& stamp() const { return stamp_; }
  // The gzip of data(), made on first use and kept; thread-safe.
  const std::string& gzipped() const;
  bool has_gzipped() const { return gz_ready_.load(std::memory_order_acquire); }

 private:
  std::string data_;
  FileStamp stamp_;
  mutable std::once_flag gz_once_;
  mutable std::string gz_;
  mutable std::atomic<bool> gz_ready_{false};
};

class FileCache {
 public:
  explicit FileCache(FileCacheOptions opts = {});

  // The cached bytes of the file when they are still those on disk; nullptr
  // when the file is not cached, changed, or gone. Never reads a file, so it
  // may run on an I/O thread.
  std::shared_ptr<const CachedFile> find(const std::filesystem::path& path) const;
  // The same, with the file's status already taken by the caller.
  std::shared_ptr<const CachedFile> find(const std::filesystem::path& path, const FileStamp& on_disk) const;

  // find(), or else reads the file whole and keeps it when it fits. nullptr
  // when the file is larger than max_file_bytes (stream it instead). Throws
  // std::system_error when the file cannot be opened or read.
  std::shared_ptr<const CachedFile> load(const std::filesystem::path& path);

  std::size_t max_file_bytes() const { return opts_.max_file_bytes; }
  std::size_t charged_bytes() const;
  std::size_t entries() const;

 private:
  bool settled(const FileStamp& s) const;
  void insert(const std::string& key, std::shared_ptr<const CachedFile> entry);

  struct Slot {
    std::shared_ptr<const CachedFile> entry;
    std::list<std::string>::iterator order;
    std::size_t charge = 0;
  };

  FileCacheOptions opts_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Slot> map_;
  std::list<std::string> order_;  // oldest first: the first to go when the budget is spent
  std::size_t charged_ = 0;
};

// The stamp of a regular file; size -1 when it is missing or not a regular file.
FileStamp stamp_of(const std::filesystem::path& path);
FileStamp stamp_of(const struct ::stat& status);

}  // namespace kiv::http

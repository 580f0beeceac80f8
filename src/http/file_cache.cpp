/*
 * Keeps whole files in memory and serves them for as long as the file on disk still has the same
 * stamp of device, inode, size and times. load tries find first, then reads the file, and stores
 * the result only if nothing changed during the read and the last change is old enough. Entries
 * are handed out as shared pointers, so one that is evicted or replaced stays valid for its
 * holders. A shared mutex guards the map, the order list and the running total, which must change
 * together.
 */
#include "http/file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "http/filters.h"

namespace kiv::http {

namespace {

// Map node, key and list node, roughly.
constexpr std::size_t kEntryOverhead = 160;

std::int64_t ns_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

// Anything but a regular file gives the default stamp, which find and load recognise by its
// negative size.
FileStamp stamp_of(const struct ::stat& st) {
  FileStamp s;
  if (!S_ISREG(st.st_mode)) return s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<std::int64_t>(st.st_size);
  s.mtime_ns = ns_of(st.st_mtim);
  // ctime too: a tool that restores an old mtime (cp -p, tar, rsync -t) onto
  // new content of the same length still moves it.
  s.ctime_ns = ns_of(st.st_ctim);
  return s;
}

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Compresses on first use; threads that arrive meanwhile wait in call_once. If compression throws,
// the flag stays unset and the next call tries again.
const std::string& CachedFile::gzipped() const {
  std::call_once(gz_once_, [this] {
    gz_ = gzip_compress(data_);
    gz_ready_.store(true, std::memory_order_release);
  });
  return gz_;
}

FileStamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return stamp_of(st);
}

FileCache::FileCache(FileCacheOptions opts) : opts_(opts) {}

std::shared_ptr<const CachedFile> FileCache::find(const std::filesystem::path& path) const {
  return find(path, stamp_of(path));
}

std::shared_ptr<const CachedFile> FileCache::find(const std::filesystem::path& path, const FileStamp& on_disk) const {
  if (on_disk.size < 0) return nullptr;
  std::shared_ptr<const CachedFile> entry;
  {
    std::shared_lock lock(mu_);
    auto it = map_.find(path.native());
    if (it == map_.end()) return nullptr;
    entry = it->second.entry;
  }
  // Compared outside the lock, on our own reference. A stale entry is not removed here; the insert
  // after a later load replaces it.
  if (on_disk != entry->stamp()) return nullptr;
  return entry;
}

// Returns nullptr for a file over the size limit and throws system_error when it cannot be opened
// or read or is not a regular file.
std::shared_ptr<const CachedFile> FileCache::load(const std::filesystem::path& path) {
  if (auto hit = find(path)) return hit;

  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  struct stat st {};
  // The open descriptor is examined, not the path, so the stamp belongs to the bytes read even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat " + path.string());
  const FileStamp before = stamp_of(st);
  if (before.size < 0) throw std::system_error(EISDIR, std::generic_category(), "not a regular file: " + path.string());
  if (static_cast<std::uint64_t>(before.size) > opts_.max_file_bytes) return nullptr;

  std::string data(static_cast<std::size_t>(before.size), '\0');
  std::size_t got = 0;
  // A read may return less than asked, so the loop goes on until the size is reached; zero means
  // the file shrank, and the data is cut to what came.
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + path.string());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);

  struct stat after_st {};
  const bool steady = ::fstat(fd.get(), &after_st) == 0 && stamp_of(after_st) == before;
  auto entry = std::make_shared<const CachedFile>(std::move(data), before);
  // A file written to while it was read is answered with what was read, but
  // not kept: the next request reads it again.
  if (steady && got == static_cast<std::size_t>(before.size) && settled(before)) insert(path.native(), entry);
  return entry;
}

// A file changed moments ago could change again without its timestamps moving. With a settle time
// of 2 s, a change 0.5 s ago is not kept and one 3 s ago is. A change time in the future gives a
// negative age and is not settled either.
bool FileCache::settled(const FileStamp& s) const {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t changed = std::max(s.mtime_ns, s.ctime_ns);
  return ns_of(now) - changed >= std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.settle).count();
}

void FileCache::insert(const std::string& key, std::shared_ptr<const CachedFile> entry) {
  // The data counts twice to leave room for the gzipped copy made later: 1000 bytes under a
  // 40-byte key cost 2000 + 40 + 160 = 2200.
  const std::size_t charge = 2 * entry->data().size() + key.size() + kEntryOverhead;
  if (charge > opts_.max_total_bytes) return;
  std::unique_lock lock(mu_);
  if (auto it = map_.find(key); it != map_.end()) {
    charged_ -= it->second.charge;
    order_.erase(it->second.order);
    map_.erase(it);
  }
  // Evicts in order of insertion, since find does not move entries. With a limit of 5000 and two
  // entries of 2200, a third makes 6600, so the oldest goes and the total ends at 4400.
  while (charged_ + charge > opts_.max_total_bytes && !order_.empty()) {
    auto victim = map_.find(order_.front());
    charged_ -= victim->second.charge;
    map_.erase(victim);
    order_.pop_front();
  }
  // Pushed before the map entry is made, because the slot stores the iterator to this node for
  // later removal.
  order_.push_back(key);
  map_.emplace(key, Slot{std::move(entry), std::prev(order_.end()), charge});
  charged_ += charge;
}

std::size_t FileCache::charged_bytes() const {
  std::shared_lock lock(mu_);
  return charged_;
}

std::size_t FileCache::entries() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

}  // namespace kiv::http

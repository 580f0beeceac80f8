/*
 * Finds the IPv4 address phones can use to reach this machine, reads the Wi-Fi name, asks about or
 * opens the firewall, and turns gathered facts into a list of checks. Address candidates come from
 * three sources bundled in AddressSources and pass through is_usable_address before being offered.
 * The Windows and macOS answers come from command-line tools run through a CommandRunner, by
 * default run_command, whose text output is then searched for known words. network_report runs no
 * command and probes nothing: its caller collects the facts first and passes them in. Short
 * overloads supply the real system, and the longer ones take replaceable sources, platform and
 * runner.
 */
#include "core/lan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/wireless.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "core/files.h"

// Handed to posix_spawnp so that a child inherits this process's environment.
extern char** environ;

namespace kiv::core {

namespace {

using namespace std::chrono_literals;

// Must stay below one second: outgoing_address puts the whole value into tv_usec and leaves tv_sec
// at zero.
constexpr auto kProbeTimeout = 400ms;
constexpr auto kNameTimeout = 4s;
// Applies to each command separately, so the macOS check, which may run two, can take up to about
// ten seconds.
constexpr auto kCheckTimeout = 5s;
constexpr auto kChangeTimeout = 8s;

constexpr std::string_view MACOS_FIREWALL_TOOL = "/usr/libexec/ApplicationFirewall/socketfilterfw";

constexpr std::string_view MSG_PORT_OPENED = "فُتح المنفذ في جدار الحماية";
constexpr std::string_view MSG_NEEDS_ADMIN = "يتطلّب تشغيل البرنامج كمسؤول مرة واحدة لفتح المنفذ";
// A prefix: add_firewall_rule appends the reason from CommandResult::failure.
constexpr std::string_view MSG_FIREWALL_FAILED = "تعذّر ضبط جدار الحماية: ";
constexpr std::string_view MSG_APP_ALLOWED = "سُمح للبرنامج باستقبال الاتصالات";
constexpr std::string_view MSG_MACOS_GUIDANCE =
    "افتح: إعدادات النظام ← الشبكة ← جدار الحماية ← خيارات، وتأكّد أن KIV مسموح له باستقبال الاتصالات الواردة. أو "
    "أطفئ جدار الحماية أثناء المحاضرة.";

constexpr std::string_view CHECK_NETWORK = "الاتصال بالشبكة";
constexpr std::string_view MSG_CONNECTED = "متصل — ";
constexpr std::string_view MSG_NOT_CONNECTED = "غير متصل بأي شبكة";
constexpr std::string_view HINT_NOT_CONNECTED = "شغّل راوتر القاعة أو نقطة اتصال الهاتف، ثم اتصل به من هذا الجهاز.";
constexpr std::string_view CHECK_FIREWALL = "جدار الحماية";
constexpr std::string_view MSG_PORT_OPEN = "المنفذ مفتوح";
constexpr std::string_view MSG_PORT_BLOCKED = "المنفذ محجوب";
constexpr std::string_view MSG_FIREWALL_UNKNOWN = "لم تُعرف حالة جدار الحماية";
constexpr std::string_view HINT_MACOS_BLOCKED =
    "إعدادات النظام ← الشبكة ← جدار الحماية ← خيارات، واسمح لـKIV باستقبال الاتصالات الواردة.";
// Ends in a colon because network_report appends the netsh command to it.
constexpr std::string_view HINT_BLOCKED =
    "شغّل البرنامج كمسؤول مرة واحدة واضغط «فتح المنفذ». أو الصق هذا في PowerShell كمسؤول:";
constexpr std::string_view CHECK_SEVERAL = "عناوين متعدّدة";
constexpr std::string_view HINT_SEVERAL = "لو لم تصل الهواتف، اختر عنوان شبكة القاعة من القائمة.";
constexpr std::string_view CHECK_SSID = "اسم الشبكة";
constexpr std::string_view CHECK_LISTEN = "الوصول من الهواتف";
constexpr std::string_view HINT_SSID = "تأكّد أنها الشبكة نفسها التي يتصل بها الطلبة.";
constexpr std::string_view HINT_NETWORK =
    "البرنامج لا يحتاج إنترنت — يحتاج أن يكون الطلبة والجهاز على الشبكة نفسها.";

// Strict dotted quad: four decimal parts 0–255, no leading zeros, nothing else.
std::optional<uint32_t> parse_ipv4(std::string_view s) {
  uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  // Each round reads one part and, except after the fourth, the dot behind it. At most three
  // digits are taken, so a fourth digit stands where a dot or the end must be and the text is
  // refused.
  while (parts < 4) {
    std::size_t start = i;
    unsigned part = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) part = part * 10 + unsigned(s[i++] - '0');
    const std::size_t len = i - start;
    // A lone "0" passes, but "010" does not, since some parsers read a leading zero as octal. This
    // leaves one accepted spelling per address, which lets preferred_lan_ip compare addresses as
    // text.
    if (len == 0 || part > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    value = (value << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  // Trailing text is refused, even a space, so callers trim first where white space may occur.
  if (i != s.size()) return std::nullopt;
  return value;
}

// Each argument must be 0 to 255; a larger one would spill into its neighbour's bits.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// An address range in prefix form, with base in host byte order and bits between 0 and 32.
struct Net {
  uint32_t base;
  int bits;
  bool contains(uint32_t v) const { return bits == 0 || (v >> (32 - bits)) == (base >> (32 - bits)); }
};

// The special-purpose ranges that are not globally reachable, less loopback,
// link-local and the shared carrier space (which are refused by name).
constexpr std::array<Net, 10> NOT_GLOBAL{{
    {ip(0, 0, 0, 0), 8},
    {ip(10, 0, 0, 0), 8},
    {ip(172, 16, 0, 0), 12},
    {ip(192, 0, 0, 0), 24},
    {ip(192, 0, 2, 0), 24},
    {ip(192, 168, 0, 0), 16},
    {ip(198, 18, 0, 0), 15},
    {ip(198, 51, 100, 0), 24},
    {ip(203, 0, 113, 0), 24},
    {ip(240, 0, 0, 0), 4},
}};
// Inside 192.0.0.0/24 but globally reachable (the anycast relays).
constexpr std::array<uint32_t, 2> GLOBAL_EXCEPTIONS{ip(192, 0, 0, 9), ip(192, 0, 0, 10)};
constexpr Net LOOPBACK{ip(127, 0, 0, 0), 8};
constexpr Net LINK_LOCAL{ip(169, 254, 0, 0), 16};
constexpr Net SHARED{ip(100, 64, 0, 0), 10};

// Returns an empty string when the conversion fails; callers drop empty results.
std::string text_of(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) return {};
  return buf;
}

// Keeps the resolver's order, because preferred_lan_ip takes the first usable entry. Any failure
// gives an empty list.
std::vector<std::string> host_name_addresses() {
  std::vector<std::string> out;
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is held back so that the zeroed buffer stays terminated even when the host name
  // is cut short.
  if (gethostname(name, sizeof name - 1) != 0 || !*name) return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type stops getaddrinfo from repeating each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    std::string a = text_of(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr);
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

// Loopback and repeated addresses are left in here; all_local_ips filters and merges them.
std::vector<std::string> interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !(p->ifa_flags & IFF_UP)) continue;
    std::string a = text_of(reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr);
    if (!a.empty()) out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters for non-ASCII bytes: passing a negative char to tolower is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Only the first colon splits, so a network name may contain others: "SSID : Hall:2" gives
// "Hall:2". Text without a colon gives an empty string.
std::string after_first_colon(std::string_view s) {
  auto pos = s.find(':');
  return pos == std::string_view::npos ? std::string() : trim_ascii(s.substr(pos + 1));
}

// Empty when the path cannot be found. The firewall functions use the result only in their macOS
// branches.
std::string program_path() {
#if defined(__APPLE__)
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) return buf;
  return {};
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
#endif
}

#if defined(__linux__)
// What `iwgetid -r` prints, asked of the wireless driver itself: the network
// name of the first wireless interface that has one.
std::string wireless_ssid() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  // getifaddrs lists an interface once per address, so names are gathered without repeats before
  // the driver is asked.
  std::vector<std::string> names;
  for (ifaddrs* p = list; p; p = p->ifa_next)
    if (p->ifa_name && std::find(names.begin(), names.end(), p->ifa_name) == names.end()) names.emplace_back(p->ifa_name);
  freeifaddrs(list);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string found;
  for (const auto& n : names) {
    // The name needs room for its terminating zero, which the zero-initialised request supplies
    // after the copied bytes.
    if (n.size() >= IFNAMSIZ) continue;
    iwreq req{};
    std::memcpy(req.ifr_name, n.c_str(), n.size());
    char essid[IW_ESSID_MAX_SIZE + 1] = {};
    req.u.essid.pointer = essid;
    req.u.essid.length = IW_ESSID_MAX_SIZE;
    if (ioctl(fd, SIOCGIWESSID, &req) != 0) continue;  // not a wireless interface
    // The driver rewrites length. Capping it keeps the read inside the buffer, and strnlen stops
    // earlier if a zero byte falls within that length.
    const std::size_t len = std::min<std::size_t>(req.u.essid.length, IW_ESSID_MAX_SIZE);
    found = trim_ascii(std::string_view(essid, strnlen(essid, len)));
    // A wireless interface may report an empty name; the search then goes on to the next one.
    if (!found.empty()) break;
  }
  close(fd);
  return found;
}
#endif

}  // namespace

bool is_usable_address(std::string_view text) {
  auto v = parse_ipv4(text);
  if (!v) return false;
  if (LOOPBACK.contains(*v) || LINK_LOCAL.contains(*v) || SHARED.contains(*v)) return false;
  if (std::find(GLOBAL_EXCEPTIONS.begin(), GLOBAL_EXCEPTIONS.end(), *v) != GLOBAL_EXCEPTIONS.end()) return false;
  return std::any_of(NOT_GLOBAL.begin(), NOT_GLOBAL.end(), [&](const Net& n) { return n.contains(*v); });
}

// Looser than is_usable_address, as the text is not parsed. It serves to tell a real result of
// preferred_lan_ip from its loopback fallback.
bool is_connected_address(std::string_view ip) { return !ip.empty() && !ip.starts_with("127."); }

std::optional<std::string> outgoing_address(std::string_view probe, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // inet_pton needs terminated text, which a string_view does not promise, hence the copy. Host
  // names are not resolved here and give nullopt.
  if (inet_pton(AF_INET, std::string(probe).c_str(), &to.sin_addr) != 1) return std::nullopt;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{};
  tv.tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(kProbeTimeout).count();
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::optional<std::string> out;
  // Connecting a datagram socket only chooses the route; no packet leaves.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // After the connect, the socket's own name holds the local address the system chose for that
    // route.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
      std::string a = text_of(local.sin_addr);
      if (!a.empty()) out = a;
    }
  }
  close(fd);
  return out;
}

AddressSources system_address_sources() {
  // The lambda is needed because outgoing_address takes a second parameter, and its default value
  // is lost when it is called through std::function.
  return {[](std::string_view probe) { return outgoing_address(probe); }, host_name_addresses, interface_addresses};
}

std::string preferred_lan_ip(std::string_view hand_chosen) {
  return preferred_lan_ip(hand_chosen, system_address_sources());
}

std::string preferred_lan_ip(std::string_view hand_chosen, const AddressSources& src) {
  const std::string pinned = trim_ascii(hand_chosen);
  // A pin from another network (the laptop moved rooms) is ignored rather than
  // printed into a QR code no phone can reach.
  if (!pinned.empty() && is_usable_address(pinned)) {
    // The full list is gathered, not just the probe answers, so a pin may name a second adapter
    // that no probe would choose.
    auto mine = all_local_ips(src);
    if (std::find(mine.begin(), mine.end(), pinned) != mine.end()) return pinned;
  }
  for (std::string_view probe : PROBE_ADDRESSES) {
    // Calling an empty std::function throws, so each source is tested first and may be left unset.
    // An unusable answer, such as a public address, moves on to the next probe.
    auto a = src.outgoing ? src.outgoing(probe) : std::nullopt;
    if (a && is_usable_address(*a)) return *a;
  }
  // The interface list is not consulted for the automatic choice. An address found only there
  // appears in all_local_ips and takes effect when chosen by hand.
  if (src.host_name_addresses)
    for (const auto& a : src.host_name_addresses())
      if (is_usable_address(a)) return a;
  return std::string(LOOPBACK_ADDRESS);
}

std::vector<std::string> all_local_ips() { return all_local_ips(system_address_sources()); }

std::vector<std::string> all_local_ips(const AddressSources& src) {
  std::set<std::string> found;
  auto keep = [&](const std::string& a) {
    if (is_usable_address(a)) found.insert(a);
  };
  for (std::string_view probe : PROBE_ADDRESSES)
    if (auto a = src.outgoing ? src.outgoing(probe) : std::nullopt) keep(*a);
  if (src.host_name_addresses)
    for (const auto& a : src.host_name_addresses()) keep(a);
  // The interface list finds what the host name does not resolve to on Linux
  // (a second adapter, a virtual machine's network).
  if (src.interface_addresses)
    for (const auto& a : src.interface_addresses()) keep(a);
  return {found.begin(), found.end()};
}

Platform current_platform() {
#if defined(_WIN32)
  return Platform::windows;
#elif defined(__APPLE__)
  return Platform::macos;
#else
  return Platform::other;
#endif
}

// Starts the child with both output streams on pipes, reads them until they close, then collects
// the exit status. One deadline covers reading and waiting. ran becomes true only after the child
// has been reaped normally, whatever its exit code, so callers needing success must check
// exit_code too.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  CommandResult r;
  if (argv.empty()) {
    r.failure = "no command";
    return r;
  }
  int out[2], err[2];
  // Close-on-exec keeps these ends out of children that other threads start meanwhile; an
  // inherited write end would delay end of file. The dup2 copies made for the child lose the flag
  // and stay open as its streams 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0) {
    r.failure = std::strerror(errno);
    return r;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    r.failure = std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A tool that tries to prompt reads end of file at once instead of waiting for input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  // These pointers borrow from argv, which outlives the spawn call; the cast only satisfies the C
  // signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    // posix_spawnp returns the error number itself, so rc is used here and not errno.
    r.failure = std::strerror(rc);
    return r;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  };
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.output, &r.errors};
  bool timed_out = false;
  // Both pipes are drained together: a child that fills one while the parent waits on the other
  // would block. A finished stream gets descriptor -1, which poll ignores.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = left_ms();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    int n = poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe with no data left may report only POLLHUP, so that event must lead to a read
      // as well, which then returns 0 and ends the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);

  int status = 0;
  for (;;) {
    // Tested before the deadline, so a child that has already exited counts as run even if reading
    // timed out, for example because a process it started still holds a pipe. The wait does not
    // block, since a child may close its output and keep running.
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0) {
      if (errno == EINTR) continue;
      r.failure = std::strerror(errno);
      return r;
    }
    if (timed_out || left_ms() <= 0) {
      kill(pid, SIGKILL);
      // The blocking wait reaps the killed child, so no zombie process remains.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      // Rounded up to whole seconds: 400 ms reads as 1 and 4000 ms as 4. Output received before
      // the time-out stays in the result.
      r.failure = "انتهت مهلة الأمر بعد " + std::to_string((timeout.count() + 999) / 1000) + " ث";
      return r;
    }
    std::this_thread::sleep_for(10ms);
  }
  r.ran = true;
  // A child ended by a signal has no exit code and gets -1, which callers see as a failure.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string network_name() { return network_name(current_platform(), run_command); }

std::string network_name(Platform platform, const CommandRunner& run) {
  switch (platform) {
    case Platform::windows: {
      auto r = run({"netsh", "wlan", "show", "interfaces"}, kNameTimeout);
      if (!r.ran) return {};
      std::string_view text = r.output;
      // Walks r.output line by line through a shrinking view; the first matching line wins, so
      // only one wireless interface is reported.
      while (!text.empty()) {
        auto end = text.find('\n');
        std::string line = trim_ascii(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // "BSSID" lines come after and begin otherwise.
        if (lower(line).starts_with("ssid") && has(line, ":")) return after_first_colon(line);
      }
      return {};
    }
    case Platform::macos: {
      auto r = run({"/usr/sbin/networksetup", "-getairportnetwork", "en0"}, kNameTimeout);
      // Asks about en0 alone. A reply without a colon yields an empty name.
      return r.ran ? after_first_colon(r.output) : std::string();
    }
    case Platform::other:
#if defined(__linux__)
      return wireless_ssid();
#else
    {
      auto r = run({"iwgetid", "-r"}, kNameTimeout);
      return r.ran ? trim_ascii(r.output) : std::string();
    }
#endif
  }
  return {};
}

// Builds text for a person to paste. add_firewall_rule assembles its own argument list, so a
// change to the rule's settings must be made in both places.
std::string windows_firewall_command(int port, bool quoted_name) {
  std::string name = quoted_name ? "\"" + std::string(FIREWALL_RULE_NAME) + "\"" : std::string(FIREWALL_RULE_NAME);
  return "netsh advfirewall firewall add rule name=" + name + " dir=in action=allow protocol=TCP localport=" +
         std::to_string(port) + " profile=any";
}

FirewallState firewall_rule_present(int port) {
  return firewall_rule_present(port, current_platform(), run_command, program_path());
}

FirewallState firewall_rule_present(int port, Platform platform, const CommandRunner& run,
                                    std::string_view program) {
  switch (platform) {
    case Platform::windows: {
      auto r = run({"netsh", "advfirewall", "firewall", "show", "rule", "name=" + std::string(FIREWALL_RULE_NAME)},
                   kCheckTimeout);
      // A tool that could not run means unknown, not blocked; network_report fails the firewall
      // check only on a definite false.
      if (!r.ran) return std::nullopt;
      return has(r.output, std::to_string(port));
    }
    case Platform::macos: {
      // The macOS firewall blocks programs, not ports.
      auto global = run({std::string(MACOS_FIREWALL_TOOL), "--getglobalstate"}, kCheckTimeout);
      if (!global.ran) return std::nullopt;
      const std::string g = lower(global.output);
      // A firewall that is switched off blocks nothing, so the question about this program is
      // skipped.
      if (has(g, "disabled") || has(g, "state = 0")) return true;
      if (!has(g, "enabled") && !has(g, "state = 1")) return std::nullopt;
      auto app = run({std::string(MACOS_FIREWALL_TOOL), "--getappblocked", std::string(program)}, kCheckTimeout);
      if (!app.ran) return std::nullopt;
      const std::string a = lower(app.output);
      // Must come before the next test, because "not blocked" also contains "blocked". Wording
      // that matches neither test is reported as unknown.
      if (has(a, "permitted") || has(a, "not blocked") || has(a, "is allowed")) return true;
      if (has(a, "blocked") || has(a, "denied")) return false;
      return std::nullopt;
    }
    case Platform::other:
      return std::nullopt;
  }
  return std::nullopt;
}

FirewallResult add_firewall_rule(int port) {
  return add_firewall_rule(port, current_platform(), run_command, program_path());
}

FirewallResult add_firewall_rule(int port, Platform platform, const CommandRunner& run, std::string_view program) {
  switch (platform) {
    case Platform::windows: {
      // No shell is involved, so the rule name needs no quotes here, unlike in the pasted command.
      const std::vector<std::string> argv{"netsh", "advfirewall", "firewall", "add", "rule",
                                          "name=" + std::string(FIREWALL_RULE_NAME), "dir=in", "action=allow",
                                          "protocol=TCP", "localport=" + std::to_string(port), "profile=any"};
      auto r = run(argv, kChangeTimeout);
      if (!r.ran) return {false, std::string(MSG_FIREWALL_FAILED) + r.failure};
      if (r.exit_code == 0) return {true, std::string(MSG_PORT_OPENED)};
      // Any nonzero exit gets this message; the failure text above is only for a command that did
      // not run to its end.
      return {false, std::string(MSG_NEEDS_ADMIN)};
    }
    case Platform::macos: {
      // Both steps in one call; the program's path travels as an argument,
      // never spliced into the shell text.
      const std::vector<std::string> argv{"/bin/sh", "-c", "\"$0\" --add \"$1\"; \"$0\" --unblockapp \"$1\"",
                                          std::string(MACOS_FIREWALL_TOOL), std::string(program)};
      // The two steps are joined by a semicolon, so the exit code is that of --unblockapp alone.
      // Searching both streams for "error" can also reveal a failed --add.
      auto r = run(argv, kChangeTimeout);
      if (r.ran && r.exit_code == 0 && !has(lower(r.output + r.errors), "error"))
        return {true, std::string(MSG_APP_ALLOWED)};
      return {false, std::string(MSG_MACOS_GUIDANCE)};
    }
    case Platform::other:
      // Succeeds without running anything.
      return {true, std::string(MSG_NOT_REQUIRED)};
  }
  return {true, std::string(MSG_NOT_REQUIRED)};
}

bool listens_on_loopback_only(std::string_view host) {
  const std::string h = trim_ascii(host);
  // An empty host is not loopback and returns false, in line with the advice in HINT_LOOPBACK_ONLY
  // to leave the setting empty.
  if (h.starts_with("127.") || h == "::1" || h == "[::1]") return true;
  std::string lower;
  for (char ch : h) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  return lower == "localhost";
}

// Depends on its arguments alone. Checks are added in the order they are listed, and those for
// several addresses, the Wi-Fi name and the listening host appear only when they apply.
NetworkReport network_report(const NetworkFacts& f, Platform platform) {
  NetworkReport r;
  r.lan_ip = f.lan_ip;
  r.port = f.port;
  r.ssid = f.ssid;
  r.all_ips = f.all_ips;
  r.override_address = f.hand_chosen;
  r.hint = std::string(HINT_NETWORK);
  const bool connected = is_connected_address(f.lan_ip);
  if (connected) r.url = "http://" + f.lan_ip + ":" + std::to_string(f.port);

  r.checks.push_back({std::string(CHECK_NETWORK), connected,
                      connected ? std::string(MSG_CONNECTED) + f.lan_ip : std::string(MSG_NOT_CONNECTED),
                      connected ? std::string() : std::string(HINT_NOT_CONNECTED)});

  // Only a known false fails this check: an empty optional differs from one holding false, so an
  // unknown state counts as ok and does not hold back ready.
  NetworkCheck fw{std::string(CHECK_FIREWALL), f.firewall != std::optional<bool>(false), {}, {}};
  if (!f.firewall.has_value())
    fw.message = std::string(platform == Platform::macos ? MSG_FIREWALL_UNKNOWN : MSG_NOT_REQUIRED);
  else
    fw.message = std::string(*f.firewall ? MSG_PORT_OPEN : MSG_PORT_BLOCKED);
  if (f.firewall == std::optional<bool>(false))
    fw.hint = platform == Platform::macos ? std::string(HINT_MACOS_BLOCKED)
                                          : std::string(HINT_BLOCKED) + "  " + windows_firewall_command(f.port, true);
  r.checks.push_back(std::move(fw));

  // Counts addresses other than the one in use. With three found, including lan_ip, others is 2
  // and the message below says 3.
  std::size_t others = 0;
  for (const auto& a : f.all_ips)
    if (a != f.lan_ip) ++others;
  if (others > 0) {
    // Chosen by hand means the pin is what is in use now: a pin left from
    // another network is ignored for the address, so it must not make this
    // machine look settled either.
    const std::string pinned = trim_ascii(f.hand_chosen);
    // Without a matching pin this check fails, so a machine with several addresses is not ready
    // until the one in use is chosen by hand.
    const bool chosen = !pinned.empty() && pinned == f.lan_ip;
    r.checks.push_back({std::string(CHECK_SEVERAL), chosen,
                        "الجهاز له " + std::to_string(others + 1) + " عناوين — المستعمَل " + f.lan_ip,
                        chosen ? std::string() : std::string(HINT_SEVERAL)});
  }

  // Informational: it is always ok, yet keeps its hint, since only a person can tell whether this
  // is the students' network.
  if (!f.ssid.empty()) r.checks.push_back({std::string(CHECK_SSID), true, f.ssid, std::string(HINT_SSID)});

  // Connected or not, a server that listens on loopback only is not ready:
  // the QR code would send every phone to an address nobody answers.
  if (listens_on_loopback_only(f.listen_host))
    r.checks.push_back({std::string(CHECK_LISTEN), false, std::string(MSG_LOOPBACK_ONLY), std::string(HINT_LOOPBACK_ONLY)});

  // Must stay after the last push_back, or a check added later would not count towards ready.
  r.ready = std::all_of(r.checks.begin(), r.checks.end(), [](const NetworkCheck& c) { return c.ok; });
  return r;
}

}  // namespace kiv::core

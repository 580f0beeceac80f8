#pragma once
// The laptop's address on the hall's network, the Wi-Fi name and the firewall,
// for the QR code and the pre-lecture network check. Three failures are silent
// for the instructor (no network, a firewall that blocks the port, the wrong
// one of two networks), so everything here is reported, never thrown: each
// function falls back to 127.0.0.1, an empty list or name, or "unknown".
//
// Addresses are found without any external tool (tools differ between systems
// and fail): a UDP socket connected to a probe address makes the system pick
// the outgoing interface and sends nothing; the host name and the interface
// list give the rest. No state is kept; every function may run on many request
// threads at once.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::core {

// Probed in this order; nothing is ever sent to them. The last one is any
// globally routed address, for a machine whose only route is the default one.
inline constexpr std::array<std::string_view, 3> PROBE_ADDRESSES{"10.255.255.255", "192.168.255.255", "1.1.1.1"};
inline constexpr std::string_view FIREWALL_RULE_NAME = "KIV";
inline constexpr std::string_view LOOPBACK_ADDRESS = "127.0.0.1";

// A dotted-quad IPv4 address that is private or otherwise not globally
// reachable, except the shared carrier space 100.64.0.0/10, and neither
// loopback nor link-local. IPv6 is never used.
bool is_usable_address(std::string_view ip);
// Not empty and not a 127.x address.
bool is_connected_address(std::string_view ip);

// The local address the system chooses to reach `probe` (UDP connect, 0.4 s
// time-out, nothing sent); nullopt on any error.
std::optional<std::string> outgoing_address(std::string_view probe, std::uint16_t port = 1);

// Where the addresses come from; tests give their own.
struct AddressSources {
  std::function<std::optional<std::string>(std::string_view probe)> outgoing;
  std::function<std::vector<std::string>()> host_name_addresses;  // IPv4 of this machine's host name
  std::function<std::vector<std::string>()> interface_addresses;  // IPv4 of the interfaces that are up
};
AddressSources system_address_sources();

// The address phones should use: the hand-chosen one while it is usable and
// still one of this machine's addresses, else the first usable probe answer,
// else the first usable address of the host name, else 127.0.0.1.
std::string preferred_lan_ip(std::string_view hand_chosen = {});
std::string preferred_lan_ip(std::string_view hand_chosen, const AddressSources& sources);
// Every usable address of the machine, without duplicates, sorted as text.
std::vector<std::string> all_local_ips();
std::vector<std::string> all_local_ips(const AddressSources& sources);

// ---- The platform's tools (Wi-Fi name and firewall on Windows and macOS).

enum class Platform { windows, macos, other };
Platform current_platform();

struct CommandResult {
  bool ran = false;     // false: it could not be started or did not finish in time
  int exit_code = -1;
  std::string output;   // standard output as text
  std::string errors;   // standard error
  std::string failure;  // why it did not run, when ran is false
};
// Runs argv (argv[0] looked up on PATH) without a shell and without a console
// window, killing it at the time-out.
using CommandRunner = std::function<CommandResult(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)>;
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// The Wi-Fi network's name, or empty. On Linux it is asked of the wireless
// driver directly; elsewhere the platform's tool is run (4 s).
std::string network_name();
std::string network_name(Platform platform, const CommandRunner& run);

// true: the port is open; false: blocked; nullopt: unknown (and on systems
// whose firewall does not block by default, always unknown).
using FirewallState = std::optional<bool>;
FirewallState firewall_rule_present(int port);
FirewallState firewall_rule_present(int port, Platform platform, const CommandRunner& run,
                                    std::string_view program_path);

struct FirewallResult {
  bool ok = false;
  std::string message;
};
// Opens the port (Windows: a rule named "KIV"; macOS: allows this program).
// Never asks for an administrator's password: guidance serves an instructor in
// front of a class better than a sudden permission prompt.
FirewallResult add_firewall_rule(int port);
FirewallResult add_firewall_rule(int port, Platform platform, const CommandRunner& run,
                                 std::string_view program_path);

// The Windows command that opens the port; `quoted_name` writes name="KIV", as
// an administrator pastes it into PowerShell.
std::string windows_firewall_command(int port, bool quoted_name);

// ---- The pre-lecture network check.

struct NetworkCheck {
  std::string name;
  bool ok = false;
  std::string message;
  std::string hint;
};

// What was found on the machine, gathered by the caller.
struct NetworkFacts {
  std::string lan_ip;  // preferred_lan_ip(hand_chosen)
  int port = 0;
  std::string ssid;
  std::vector<std::string> all_ips;
  std::string hand_chosen;  // as stored; empty: automatic
  FirewallState firewall;
  // The address the server listens on (the `host` setting): a loopback one
  // answers this machine only, whatever address the QR code shows.
  std::string listen_host;
};

// True when `host` (the address the server listens on) is loopback only:
// 127.x, "localhost" or ::1. Phones on the hall's network cannot reach it.
bool listens_on_loopback_only(std::string_view host);

// What the live lecture and the network check say when the server listens on
// loopback only.
inline constexpr std::string_view MSG_LOOPBACK_ONLY =
    "الخادم يستمع على هذا الجهاز وحده — لن تصل هواتف الطلبة إلى الرابط ولا إلى الرمز";
inline constexpr std::string_view HINT_LOOPBACK_ONLY =
    "شغّل البرنامج ليستمع على كل الشبكات: اترك KIV_HOST فارغاً أو اجعله 0.0.0.0، ثم أعد تشغيله.";

struct NetworkReport {
  std::string lan_ip;
  int port = 0;
  std::string url;  // "http://<address>:<port>" when connected, else empty
  std::string ssid;
  std::vector<std::string> all_ips;
  std::string override_address;
  bool ready = false;  // every check is ok
  std::vector<NetworkCheck> checks;
  std::string hint;
};
NetworkReport network_report(const NetworkFacts& facts, Platform platform);

inline constexpr std::string_view MSG_NOT_REQUIRED = "غير مطلوب على هذا النظام";
inline constexpr std::string_view MSG_NOT_LOCAL_ADDRESS = "هذا العنوان ليس من عناوين هذا الجهاز";

}  // namespace kiv::core

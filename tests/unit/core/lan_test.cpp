/*
 * Checks how the program finds the address that phones on the same network should use, and how it
 * asks the system about the network name and the firewall. Address selection runs on FakeMachine,
 * which supplies the answers of the routes, the host name and the interfaces; the system tools are
 * replaced by FakeTools, which answers from a table and records each call. A few tests use the
 * real machine and real commands, and there they check what must hold on any host. The last part
 * feeds ready-made facts to network_report and compares the whole list of checks, its texts and
 * the ready flag.
 */
#include "core/lan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::core {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(LanAddressTest, UsableAddresses) {
  struct Case {
    const char* ip;
    bool usable;
  };
  const Case cases[] = {
      {"192.168.1.20", true},    {"192.168.56.1", true},   {"10.0.0.5", true},       {"10.255.255.254", true},
      {"172.16.0.1", true},      {"172.31.255.254", true}, {"172.32.0.1", false},    {"172.15.255.255", false},
      {"192.0.2.2", true},       {"198.51.100.7", true},   {"203.0.113.7", true},    {"198.18.0.1", true},
      {"198.19.255.1", true},    {"198.20.0.1", false},    {"192.0.0.8", true},      {"192.0.0.9", false},
      {"192.0.0.10", false},     {"240.0.0.1", true},      {"255.255.255.255", true}, {"0.0.0.0", true},
      {"127.0.0.1", false},      {"127.8.9.10", false},    {"169.254.10.20", false}, {"100.64.0.1", false},
      {"100.127.255.254", false}, {"100.128.0.1", false},  {"8.8.8.8", false},       {"1.1.1.1", false},
      {"224.0.0.251", false},    {"", false},              {"192.168.1", false},     {"192.168.1.2.3", false},
      {"192.168.01.2", false},   {"192.168.1.256", false}, {" 192.168.1.2", false},  {"192.168.1.2 ", false},
      {"fe80::1", false},        {"::ffff:192.168.1.2", false}, {"192.168.1.-1", false}, {"a.b.c.d", false},
      {"1921.68.1.2", false},    {"192..1.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(is_usable_address(c.ip), c.usable);
  }
}

// This is a weaker test than is_usable_address: it is shown nothing but the empty text and the 127
// range as not connected.
TEST(LanAddressTest, ConnectedMeansNotEmptyAndNotLoopback) {
  EXPECT_TRUE(is_connected_address("192.168.1.20"));
  EXPECT_FALSE(is_connected_address("127.0.0.1"));
  EXPECT_FALSE(is_connected_address("127.1.2.3"));
  EXPECT_FALSE(is_connected_address(""));
}

// A machine described by what each source answers.
struct FakeMachine {
  std::map<std::string, std::string> routes;  // probe -> chosen local address; missing: an error
  Strings host_name;
  Strings interfaces;
  // A shared pointer lets the const sources() still record probes. Copies of a FakeMachine share
  // one list, so a test that reads it should use a machine that was not copied.
  std::shared_ptr<Strings> probed = std::make_shared<Strings>();

  // The three functions hold a pointer to this machine, so it must outlive the returned
  // AddressSources.
  AddressSources sources() const {
    return {[this](std::string_view probe) -> std::optional<std::string> {
              probed->emplace_back(probe);
              auto it = routes.find(std::string(probe));
              if (it == routes.end()) return std::nullopt;
              return it->second;
            },
            [this] { return host_name; }, [this] { return interfaces; }};
  }
};

TEST(LanAddressTest, ProbesInOrder) {
  FakeMachine m;
  // With no routes every probe fails, so the search goes through all three before it falls back to
  // loopback.
  EXPECT_EQ(preferred_lan_ip("", m.sources()), "127.0.0.1");
  // The two private probes come before the public one, so a route into a private network is
  // preferred to the one towards the internet.
  EXPECT_EQ(*m.probed, (Strings{"10.255.255.255", "192.168.255.255", "1.1.1.1"}));
}

TEST(LanAddressTest, PreferredAddress) {
  const std::string p1 = "10.255.255.255", p2 = "192.168.255.255", p3 = "1.1.1.1";
  struct Case {
    const char* name;
    FakeMachine machine;
    std::string hand_chosen;
    std::string expected;
  };
  const FakeMachine wifi_and_virtual{{{p1, "192.168.1.20"}, {p2, "192.168.1.20"}, {p3, "192.168.1.20"}},
                                     {"127.0.1.1"},
                                     {"127.0.0.1", "192.168.1.20", "192.168.56.1"}};
  const std::vector<Case> cases = {
      {"the routed address", wifi_and_virtual, "", "192.168.1.20"},
      {"a pin on this machine wins", wifi_and_virtual, "192.168.56.1", "192.168.56.1"},
      {"a pin is trimmed", wifi_and_virtual, "  192.168.56.1\t", "192.168.56.1"},
      {"a pin that has disappeared is ignored", wifi_and_virtual, "10.9.9.9", "192.168.1.20"},
      {"a pin that is not usable is ignored", wifi_and_virtual, "8.8.8.8", "192.168.1.20"},
      {"a pin that is no address is ignored", wifi_and_virtual, "hall-router", "192.168.1.20"},
      {"the first probe fails, the second answers", FakeMachine{{{p2, "10.1.2.3"}, {p3, "192.168.1.9"}}, {}, {}}, "",
       "10.1.2.3"},
      {"unusable probe answers are passed over",
       FakeMachine{{{p1, "127.0.0.1"}, {p2, "169.254.3.4"}, {p3, "100.64.1.1"}}, {"172.20.0.4"}, {}}, "",
       "172.20.0.4"},
      {"only the public probe has a route", FakeMachine{{{p3, "192.168.8.100"}}, {}, {}}, "", "192.168.8.100"},
      {"the host name's first usable address",
       FakeMachine{{}, {"127.0.1.1", "8.8.4.4", "192.168.3.3", "192.168.2.2"}, {}}, "", "192.168.3.3"},
      {"the interface list alone does not choose", FakeMachine{{}, {}, {"192.168.56.1"}}, "", "127.0.0.1"},
      {"no network at all", FakeMachine{}, "", "127.0.0.1"},
      {"no network, a pin from before is ignored", FakeMachine{}, "192.168.1.20", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preferred_lan_ip(c.hand_chosen, c.machine.sources()), c.expected);
  }
}

TEST(LanAddressTest, AllLocalAddresses) {
  const std::string p1 = "10.255.255.255", p2 = "192.168.255.255", p3 = "1.1.1.1";
  struct Case {
    const char* name;
    FakeMachine machine;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"wifi and a virtual adapter",
       FakeMachine{{{p1, "192.168.1.20"}, {p3, "192.168.1.20"}},
                   {"127.0.1.1"},
                   {"127.0.0.1", "192.168.1.20", "192.168.56.1"}},
       {"192.168.1.20", "192.168.56.1"}},
      {"sorted as text, without duplicates",
       FakeMachine{{{p1, "10.0.0.5"}, {p2, "192.168.1.100"}},
                   {"192.168.1.20", "10.0.0.5"},
                   {"192.168.1.100", "192.168.1.3"}},
       {"10.0.0.5", "192.168.1.100", "192.168.1.20", "192.168.1.3"}},
      {"only usable addresses",
       FakeMachine{{{p3, "169.254.1.1"}}, {"127.0.0.1", "8.8.8.8", "fe80::1"}, {"100.64.0.9", "172.17.0.1"}},
       {"172.17.0.1"}},
      {"nothing", FakeMachine{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(all_local_ips(c.machine.sources()), c.expected);
  }
}

TEST(LanAddressTest, AProbeOnlyAsksTheRouteAndSendsNothing) {
  // A datagram socket listening on loopback stands where a probe address would be.
  int listener = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // The port was left at 0, so bind took any free one; getsockname writes the real port into addr
  // for the probe below.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  // The route to loopback starts at loopback, so the answer is known on every machine.
  EXPECT_EQ(outgoing_address("127.0.0.1", ntohs(addr.sin_port)), "127.0.0.1");
  char buf[16];
  // MSG_DONTWAIT makes recv return at once. A blocking call would hang exactly when the probe
  // behaves well and sends nothing.
  EXPECT_EQ(recv(listener, buf, sizeof buf, MSG_DONTWAIT), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << "a datagram reached the probe address";
  close(listener);

  EXPECT_FALSE(outgoing_address("not-an-address").has_value());
  EXPECT_FALSE(outgoing_address("").has_value());
}

// The addresses of the real machine are unknown here, so the test checks rules that hold for any
// answer, including an empty list.
TEST(LanAddressTest, ThisMachine) {
  const auto all = all_local_ips();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // In a sorted list equal entries stand next to each other, so adjacent_find sees every
  // duplicate.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  for (const auto& a : all) EXPECT_TRUE(is_usable_address(a)) << a;

  const std::string chosen = preferred_lan_ip();
  EXPECT_TRUE(chosen == "127.0.0.1" || is_usable_address(chosen)) << chosen;
  // Loopback is the fallback and is not a usable address, so it is never in the list; any other
  // choice must be.
  if (chosen != "127.0.0.1") {
    EXPECT_NE(std::find(all.begin(), all.end(), chosen), all.end()) << chosen;
  }
  // Every address of this machine can be pinned; one it does not have cannot.
  for (const auto& a : all) EXPECT_EQ(preferred_lan_ip(a), a);
  // This address passes is_usable_address, so it can be refused for one reason alone: the machine
  // does not have it. The condition skips a host that really does.
  if (std::find(all.begin(), all.end(), "203.0.113.77") == all.end()) {
    EXPECT_EQ(preferred_lan_ip("203.0.113.77"), chosen);
  }
}

// Answers the tools' commands from a table and records what was run.
struct FakeTools {
  // The tables fill this in order: ran, exit code, output, errors. A false ran stands for a tool
  // that could not be started, which callers must tell apart from a tool that ran and returned an
  // error code.
  struct Answer {
    bool ran = true;
    int exit_code = 0;
    std::string output;
    std::string errors;
  };
  std::map<std::string, Answer> answers;  // first word after the tool -> answer
  std::vector<std::vector<std::string>> calls;
  std::vector<std::chrono::milliseconds> timeouts;

  // The returned function writes into this object, so the FakeTools must outlive it.
  CommandRunner runner() {
    return [this](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
      calls.push_back(argv);
      timeouts.push_back(timeout);
      CommandResult r;
      // The second word tells the calls apart, for example "wlan" and "advfirewall" for netsh, or
      // "-c" for /bin/sh. A command of one word is its own key.
      std::string key = argv.size() > 1 ? argv[1] : argv[0];
      auto it = answers.find(key);
      // A command that is not in the table is treated like a tool that is not installed. The text
      // "not found" matters, because the Windows message for opening the port repeats it.
      if (it == answers.end() || !it->second.ran) {
        r.failure = "not found";
        return r;
      }
      r.ran = true;
      r.exit_code = it->second.exit_code;
      r.output = it->second.output;
      r.errors = it->second.errors;
      return r;
    };
  }
};

TEST(LanToolsTest, NetworkNameOnWindowsAndMacOs) {
  // Two traps are built in: the network name holds a colon of its own, so the line must be cut at
  // the first one, and the BSSID line also contains the letters SSID.
  const std::string netsh =
      "\r\nThere is 1 interface on the system:\r\n\r\n    Name                   : Wi-Fi\r\n"
      "    State                  : connected\r\n    SSID                   : Hall 12: East\r\n"
      "    BSSID                  : aa:bb:cc:dd:ee:ff\r\n";
  struct Case {
    const char* name;
    Platform platform;
    FakeTools::Answer answer;
    std::string expected;
  };
  // Every failure gives an empty name, whether the tool did not run, returned an error, or printed
  // a line without a colon.
  const std::vector<Case> cases = {
      {"netsh: the SSID line, after its first colon", Platform::windows, {true, 0, netsh, ""}, "Hall 12: East"},
      {"netsh: any letter case", Platform::windows, {true, 0, "  ssid: قاعة ١\r\n", ""}, "قاعة ١"},
      {"netsh: not connected", Platform::windows, {true, 1, "    State : disconnected\r\n", ""}, ""},
      {"netsh: a line without a colon", Platform::windows, {true, 0, "SSID none\r\n", ""}, ""},
      {"netsh could not run", Platform::windows, {false, 0, "", ""}, ""},
      {"networksetup", Platform::macos, {true, 0, "Current Wi-Fi Network: Hall 2\n", ""}, "Hall 2"},
      {"networksetup: not associated", Platform::macos,
       {true, 0, "You are not associated with an AirPort network.\n", ""}, ""},
      {"networksetup could not run", Platform::macos, {false, 0, "", ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    // The same answer is stored for both tools, so one table serves both platforms; the recorded
    // call shows which tool was asked.
    tools.answers["wlan"] = c.answer;
    tools.answers["-getairportnetwork"] = c.answer;
    EXPECT_EQ(network_name(c.platform, tools.runner()), c.expected);
    // This is an ASSERT because the lines below read element 0, which does not exist if nothing
    // was run.
    ASSERT_EQ(tools.calls.size(), 1u);
    EXPECT_EQ(tools.timeouts[0], 4s);
    const std::vector<std::string> expected_call =
        c.platform == Platform::windows ? std::vector<std::string>{"netsh", "wlan", "show", "interfaces"}
                                        : std::vector<std::string>{"/usr/sbin/networksetup", "-getairportnetwork", "en0"};
    EXPECT_EQ(tools.calls[0], expected_call);
  }
}

TEST(LanToolsTest, NetworkNameOnLinuxRunsNothing) {
  FakeTools tools;
  const std::string name = network_name(Platform::other, tools.runner());
  EXPECT_TRUE(tools.calls.empty());
  // The name depends on the machine that runs the test, so its value is left open; it must just be
  // free of line ends.
  EXPECT_EQ(name.find_first_of("\r\n"), std::string::npos);
}

TEST(LanToolsTest, FirewallStateOnWindows) {
  const std::string rule = "Rule Name:  KIV\r\nLocalPort:  8600\r\nAction:  Allow\r\n";
  struct Case {
    const char* name;
    FakeTools::Answer answer;
    int port;
    FirewallState expected;
  };
  // The state has three values: true for open, false for blocked and nullopt for unknown. Exit
  // code 1 with no matching rule is a definite false, while a netsh that could not run leaves the
  // state unknown.
  const std::vector<Case> cases = {
      {"the rule names the port", {true, 0, rule, ""}, 8600, true},
      {"the rule is for another port", {true, 0, rule, ""}, 8601, false},
      {"no rule", {true, 1, "No rules match the specified criteria.\r\n", ""}, 8600, false},
      {"netsh could not run", {false, 0, "", ""}, 8600, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.answers["advfirewall"] = c.answer;
    EXPECT_EQ(firewall_rule_present(c.port, Platform::windows, tools.runner(), "C:\\KIV\\kiv.exe"), c.expected);
    ASSERT_EQ(tools.calls.size(), 1u);
    EXPECT_EQ(tools.calls[0], (std::vector<std::string>{"netsh", "advfirewall", "firewall", "show", "rule", "name=KIV"}));
    EXPECT_EQ(tools.timeouts[0], 5s);
  }
}

TEST(LanToolsTest, FirewallStateOnMacOs) {
  using A = FakeTools::Answer;
  const A enabled{true, 0, "Firewall is enabled. (State = 1)\n", ""};
  struct Case {
    const char* name;
    A global;
    std::optional<A> app;  // unset: never asked
    FirewallState expected;
  };
  // The program is asked about just when the firewall is on; with it off, the answer is true after
  // one call. "not blocked" contains "blocked", so the order in which the words are tested
  // matters, and upper-case answers such as "DENIED" must match too. An answer that fits nothing
  // stays unknown and is not taken as blocked.
  const std::vector<Case> cases = {
      {"firewall off", {true, 0, "Firewall is disabled. (State = 0)\n", ""}, std::nullopt, true},
      {"state 0 alone", {true, 0, "STATE = 0", ""}, std::nullopt, true},
      {"an answer it cannot read", {true, 0, "something else", ""}, std::nullopt, std::nullopt},
      {"the tool cannot run", {false, 0, "", ""}, std::nullopt, std::nullopt},
      {"on, program permitted", enabled, A{true, 0, "The application /Applications/KIV is permitted\n", ""}, true},
      {"on, program not blocked", enabled, A{true, 0, "/Applications/KIV is not blocked", ""}, true},
      {"on, program allowed", enabled, A{true, 0, "Incoming connection to the application is allowed", ""}, true},
      {"on, program blocked", enabled, A{true, 0, "The application /Applications/KIV is blocked\n", ""}, false},
      {"on, program denied", enabled, A{true, 0, "Incoming connections DENIED", ""}, false},
      {"on, answer unreadable", enabled, A{true, 0, "?", ""}, std::nullopt},
      {"on, second call fails", enabled, A{false, 0, "", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.answers["--getglobalstate"] = c.global;
    if (c.app) tools.answers["--getappblocked"] = *c.app;
    EXPECT_EQ(firewall_rule_present(8600, Platform::macos, tools.runner(), "/Applications/KIV"), c.expected);
    // The number of calls proves that the second question is skipped when the first answer already
    // settles the matter.
    ASSERT_EQ(tools.calls.size(), c.app ? 2u : 1u);
    const std::string tool = "/usr/libexec/ApplicationFirewall/socketfilterfw";
    EXPECT_EQ(tools.calls[0], (std::vector<std::string>{tool, "--getglobalstate"}));
    if (c.app) {
      EXPECT_EQ(tools.calls[1], (std::vector<std::string>{tool, "--getappblocked", "/Applications/KIV"}));
    }
    for (auto t : tools.timeouts) EXPECT_EQ(t, 5s);
  }
}

TEST(LanToolsTest, FirewallStateElsewhereIsUnknownWithoutRunningAnything) {
  FakeTools tools;
  EXPECT_EQ(firewall_rule_present(8600, Platform::other, tools.runner(), "/usr/bin/kiv"), std::nullopt);
  EXPECT_TRUE(tools.calls.empty());
  // The short form with default arguments is tried just on a machine of this kind, where the
  // result is fixed; elsewhere it would depend on the firewall of the host.
  if (current_platform() == Platform::other) {
    EXPECT_EQ(firewall_rule_present(8600), std::nullopt);
  }
}

TEST(LanToolsTest, OpeningThePort) {
  using A = FakeTools::Answer;
  const std::string guidance =
      "افتح: إعدادات النظام ← الشبكة ← جدار الحماية ← خيارات، وتأكّد أن KIV مسموح له باستقبال الاتصالات الواردة. أو "
      "أطفئ جدار الحماية أثناء المحاضرة.";
  struct Case {
    const char* name;
    Platform platform;
    A answer;
    bool ok;
    std::string message;
  };
  // On macOS an error text counts as failure even with exit code 0, and each failure gives the
  // same guidance. On Windows a command that ran and failed is told apart from one that could not
  // run. Other systems need no rule, so they report success.
  const std::vector<Case> cases = {
      {"windows, done", Platform::windows, {true, 0, "Ok.\r\n", ""}, true, "فُتح المنفذ في جدار الحماية"},
      {"windows, no administrator rights", Platform::windows,
       {true, 1, "The requested operation requires elevation (Run as administrator).\r\n", ""}, false,
       "يتطلّب تشغيل البرنامج كمسؤول مرة واحدة لفتح المنفذ"},
      {"windows, netsh missing", Platform::windows, {false, 0, "", ""}, false, "تعذّر ضبط جدار الحماية: not found"},
      {"macos, allowed", Platform::macos, {true, 0, "The application is now permitted\n", ""}, true,
       "سُمح للبرنامج باستقبال الاتصالات"},
      {"macos, an error in the output", Platform::macos, {true, 0, "", "Error: must be root\n"}, false, guidance},
      {"macos, failed", Platform::macos, {true, 1, "", ""}, false, guidance},
      {"macos, could not run", Platform::macos, {false, 0, "", ""}, false, guidance},
      {"elsewhere", Platform::other, {false, 0, "", ""}, true, "غير مطلوب على هذا النظام"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.answers["advfirewall"] = c.answer;
    tools.answers["-c"] = c.answer;
    // The path holds a space, a quote and a shell command. Pasted into the script text, the quote
    // could end a quoted string and the rest would be read as commands. FakeTools just records the
    // call, so nothing is run here.
    auto r = add_firewall_rule(8612, c.platform, tools.runner(), "/Applications/K I V\"; rm -rf ~");
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.message, c.message);
    if (c.platform == Platform::other) {
      EXPECT_TRUE(tools.calls.empty());
      continue;
    }
    ASSERT_EQ(tools.calls.size(), 1u);
    EXPECT_EQ(tools.timeouts[0], 8s);
    if (c.platform == Platform::windows) {
      EXPECT_EQ(tools.calls[0], (std::vector<std::string>{"netsh", "advfirewall", "firewall", "add", "rule", "name=KIV",
                                                          "dir=in", "action=allow", "protocol=TCP", "localport=8612",
                                                          "profile=any"}));
    } else {
      // The program's path is an argument of the shell, never part of its text.
      const auto& call = tools.calls[0];
      // The words are the shell, "-c", the script, the tool and the program's path. A shell passes
      // the words after the script to it as $0 and $1, so they are never parsed as shell text.
      ASSERT_EQ(call.size(), 5u);
      EXPECT_EQ(call[0], "/bin/sh");
      EXPECT_EQ(call[3], "/usr/libexec/ApplicationFirewall/socketfilterfw");
      EXPECT_EQ(call[4], "/Applications/K I V\"; rm -rf ~");
      EXPECT_EQ(call[2].find("rm -rf"), std::string::npos);
    }
  }
}

TEST(LanToolsTest, TheWindowsCommand) {
  // The flag decides just whether the rule name is quoted; the port goes into the text in both
  // forms.
  EXPECT_EQ(windows_firewall_command(8600, true),
            "netsh advfirewall firewall add rule name=\"KIV\" dir=in action=allow protocol=TCP localport=8600 "
            "profile=any");
  EXPECT_EQ(windows_firewall_command(8619, false),
            "netsh advfirewall firewall add rule name=KIV dir=in action=allow protocol=TCP localport=8619 profile=any");
}

TEST(LanToolsTest, RunningACommand) {
  // An exit code other than 0 still counts as having run, and the two output streams are kept
  // apart.
  auto r = run_command({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 5s);
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.errors, "err\n");

  // A tool that does not exist is reported through ran and failure, without an exception.
  auto missing = run_command({"kiv-no-such-tool-here"}, 5s);
  EXPECT_FALSE(missing.ran);
  EXPECT_FALSE(missing.failure.empty());

  // A command that outlives its time-out is ended and reported as not run.
  auto slow = run_command({"/bin/sh", "-c", "sleep 30"}, 100ms);
  EXPECT_FALSE(slow.ran);
  EXPECT_FALSE(slow.failure.empty());
}

// ---- The pre-lecture check.

std::string describe(const std::vector<NetworkCheck>& checks) {
  std::string out;
  // One line per check lets a single string comparison cover the number of checks, their order and
  // all their texts.
  for (const auto& c : checks) out += c.name + " | " + (c.ok ? "ok" : "not ok") + " | " + c.message + " | " + c.hint + "\n";
  return out;
}

TEST(LanReportTest, ChecksInOrder) {
  // The command inside this hint is the quoted form that windows_firewall_command(8600, true)
  // gives, so a change to one must be made in both.
  const std::string kBlockedHint =
      "شغّل البرنامج كمسؤول مرة واحدة واضغط «فتح المنفذ». أو الصق هذا في PowerShell كمسؤول:  netsh advfirewall "
      "firewall add rule name=\"KIV\" dir=in action=allow protocol=TCP localport=8600 profile=any";
  const std::string net_ok = "الاتصال بالشبكة | ok | متصل — 192.168.1.20 | \n";
  const std::string fw_linux = "جدار الحماية | ok | غير مطلوب على هذا النظام | \n";
  const std::string several_open =
      "عناوين متعدّدة | not ok | الجهاز له 2 عناوين — المستعمَل 192.168.1.20 | لو لم تصل الهواتف، اختر عنوان شبكة "
      "القاعة من القائمة.\n";
  NetworkFacts wifi{"192.168.1.20", 8600, "", {"192.168.1.20", "192.168.56.1"}, "", std::nullopt};
  NetworkFacts pinned = wifi;
  pinned.lan_ip = "192.168.56.1";
  pinned.hand_chosen = "192.168.56.1";
  // The pin differs from lan_ip, which means it was not used, so the question of which address to
  // take stays open.
  NetworkFacts stale = wifi;
  stale.hand_chosen = "10.9.9.9";
  NetworkFacts offline{"127.0.0.1", 8600, "", {}, "", std::nullopt};
  NetworkFacts single{"192.168.1.20", 8600, "قاعة 12", {"192.168.1.20"}, "", std::nullopt};
  NetworkFacts three = wifi;
  three.all_ips = {"10.0.0.2", "192.168.1.20", "192.168.56.1"};

  // The facts are taken by value, so each case changes its own copy and the shared ones stay as
  // they are.
  auto fw = [](NetworkFacts f, FirewallState s) {
    f.firewall = s;
    return f;
  };
  auto on_host = [](NetworkFacts f, std::string host) {
    f.listen_host = std::move(host);
    return f;
  };
  struct Case {
    const char* name;
    NetworkFacts facts;
    Platform platform;
    std::string checks;
    bool ready;
  };
  // The order is connection, firewall, several addresses, network name, reach from phones. The
  // last three appear just when they apply: more than one address, a known name, a loopback listen
  // host. Ready is true exactly when no listed check is "not ok". An unknown firewall state counts
  // as ok; on Windows it reads as not required, while macOS has its own text for it.
  const std::vector<Case> cases = {
      {"wifi and a virtual adapter, nothing pinned", wifi, Platform::other, net_ok + fw_linux + several_open, false},
      {"the virtual adapter pinned", pinned, Platform::other,
       "الاتصال بالشبكة | ok | متصل — 192.168.56.1 | \n" + fw_linux +
           "عناوين متعدّدة | ok | الجهاز له 2 عناوين — المستعمَل 192.168.56.1 | \n",
       true},
      {"a pin left from another network settles nothing", stale, Platform::other, net_ok + fw_linux + several_open,
       false},
      {"three addresses", three, Platform::other,
       net_ok + fw_linux +
           "عناوين متعدّدة | not ok | الجهاز له 3 عناوين — المستعمَل 192.168.1.20 | لو لم تصل الهواتف، اختر عنوان "
           "شبكة القاعة من القائمة.\n",
       false},
      {"no network", offline, Platform::other,
       "الاتصال بالشبكة | not ok | غير متصل بأي شبكة | شغّل راوتر القاعة أو نقطة اتصال الهاتف، ثم اتصل به من هذا "
       "الجهاز.\n" +
           fw_linux,
       false},
      {"one address and a network name", single, Platform::other,
       net_ok + fw_linux + "اسم الشبكة | ok | قاعة 12 | تأكّد أنها الشبكة نفسها التي يتصل بها الطلبة.\n", true},
      {"windows, port open", fw(single, true), Platform::windows,
       net_ok + "جدار الحماية | ok | المنفذ مفتوح | \n" +
           "اسم الشبكة | ok | قاعة 12 | تأكّد أنها الشبكة نفسها التي يتصل بها الطلبة.\n",
       true},
      {"windows, port blocked", fw(single, false), Platform::windows,
       net_ok + "جدار الحماية | not ok | المنفذ محجوب | " + kBlockedHint + "\n" +
           "اسم الشبكة | ok | قاعة 12 | تأكّد أنها الشبكة نفسها التي يتصل بها الطلبة.\n",
       false},
      {"windows, state unknown", fw(single, std::nullopt), Platform::windows,
       net_ok + fw_linux + "اسم الشبكة | ok | قاعة 12 | تأكّد أنها الشبكة نفسها التي يتصل بها الطلبة.\n", true},
      {"macos, state unknown", fw(single, std::nullopt), Platform::macos,
       net_ok + "جدار الحماية | ok | لم تُعرف حالة جدار الحماية | \n" +
           "اسم الشبكة | ok | قاعة 12 | تأكّد أنها الشبكة نفسها التي يتصل بها الطلبة.\n",
       true},
      {"macos, program blocked", fw(single, false), Platform::macos,
       net_ok +
           "جدار الحماية | not ok | المنفذ محجوب | إعدادات النظام ← الشبكة ← جدار الحماية ← خيارات، واسمح لـKIV "
           "باستقبال الاتصالات الواردة.\n" +
           "اسم الشبكة | ok | قاعة 12 | تأكّد أنها الشبكة نفسها التي يتصل بها الطلبة.\n",
       false},
      {"listening on loopback only", on_host(single, "127.0.0.1"), Platform::other,
       net_ok + fw_linux + "اسم الشبكة | ok | قاعة 12 | تأكّد أنها الشبكة نفسها التي يتصل بها الطلبة.\n" +
           "الوصول من الهواتف | not ok | " + std::string(MSG_LOOPBACK_ONLY) + " | " + std::string(HINT_LOOPBACK_ONLY) +
           "\n",
       false},
      {"listening on all interfaces", on_host(single, "0.0.0.0"), Platform::other,
       net_ok + fw_linux + "اسم الشبكة | ok | قاعة 12 | تأكّد أنها الشبكة نفسها التي يتصل بها الطلبة.\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = network_report(c.facts, c.platform);
    EXPECT_EQ(describe(r.checks), c.checks);
    EXPECT_EQ(r.ready, c.ready);
    EXPECT_EQ(r.hint, "البرنامج لا يحتاج إنترنت — يحتاج أن يكون الطلبة والجهاز على الشبكة نفسها.");
    EXPECT_EQ(r.lan_ip, c.facts.lan_ip);
    EXPECT_EQ(r.all_ips, c.facts.all_ips);
    // The pin is handed back as it was given, even when it was ignored, as in the stale case.
    EXPECT_EQ(r.override_address, c.facts.hand_chosen);
    // Without a network the link is empty, since a loopback address would lead a phone to itself.
    // The port can be written out because all the facts above use 8600.
    EXPECT_EQ(r.url, is_connected_address(c.facts.lan_ip) ? "http://" + c.facts.lan_ip + ":8600" : "");
  }
}

TEST(LanReportTest, LoopbackOnlyListening) {
  struct Case {
    const char* host;
    bool local_only;
  };
  const Case cases[] = {{"127.0.0.1", true}, {"127.0.1.1", true}, {" localhost ", true}, {"LocalHost", true},
                        {"::1", true},       {"0.0.0.0", false},  {"", false},            {"192.168.1.20", false},
                        {"::", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(listens_on_loopback_only(c.host), c.local_only);
  }
}

}  // namespace
}  // namespace kiv::core

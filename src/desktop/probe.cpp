/*
 * Turns each finished page load into files that a test can wait for in one folder: a .loaded-ms
 * figure at once, then, after a settling delay, a .png picture and a .txt with the page's address,
 * title and text. One heap-allocated Pending passes from the hook through the timer and the
 * snapshot callback to the script callback, which frees it. The hook's closure owns the Probe and
 * Pending only borrows it, so a copy of the hook must live until the chain has ended.
 */
#include "desktop/probe.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <map>
#include <memory>
#include <string>

#include "core/files.h"

namespace kiv::desktop {

namespace fs = std::filesystem;

namespace {

constexpr guint SETTLE_MS = 1500;

struct Probe {
  fs::path dir;
  // Counts loads per window name, so a second load of main writes main-2.* beside main-1.*.
  std::map<std::string, int> loads;
};

struct Pending {
  Probe* probe;
  WebKitWebView* view;
  std::string name;
  int n;
};

void run_test_script(Pending* p) {
  if (auto js = core::read_text(p->probe->dir / (p->name + ".js")))
    webkit_web_view_evaluate_javascript(p->view, js->c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// End of the chain: takes back ownership of Pending and drops the view reference the hook took. A
// failed script still produces a .txt, with empty text.
void on_text(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  std::string text;
  if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr)) {
    std::unique_ptr<char, decltype(&g_free)> s(jsc_value_to_string(v), g_free);
    text = s.get();
    g_object_unref(v);
  }
  const std::string stem = p->name + "-" + std::to_string(p->n);
  // The text last: a test that sees it finds the picture already there.
  core::write_atomic(p->probe->dir / (stem + ".txt"), text, false);
  run_test_script(p.get());
  g_object_unref(p->view);
}

void on_snapshot(GObject* source, GAsyncResult* res, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  if (cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr)) {
    const fs::path png = p->probe->dir / (p->name + "-" + std::to_string(p->n) + ".png");
    // Renamed only once cairo has returned, so the final name does not show a picture still being
    // written.
    const fs::path tmp = png.string() + ".tmp";
    cairo_surface_write_to_png(s, tmp.c_str());
    std::error_code ec;
    fs::rename(tmp, png, ec);
    cairo_surface_destroy(s);
  }
  webkit_web_view_evaluate_javascript(p->view, "document.URL + '\\n' + document.title + '\\n' + (document.body ? document.body.innerText : '')",
                                      -1, nullptr, nullptr, nullptr, on_text, p);
}

gboolean settled(gpointer data) {
  auto* p = static_cast<Pending*>(data);
  webkit_web_view_get_snapshot(p->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, p);
  return G_SOURCE_REMOVE;
}

// Milliseconds since this process began (an exec'ed restart keeps its start).
long long ms_since_process_start() {
  const auto stat = core::read_text("/proc/self/stat").value_or("");
  // The process name may itself hold spaces or a ')', so fields are counted from the last ')';
  // close + 2 lands on field 3.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // After the name: state is field 3; starttime is field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  // starttime counts clock ticks since boot: at 100 ticks a second, 250 is 2.5 s, and a clock of
  // 4.0 s gives 1500.
  const double start_s = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<long long>((now.tv_sec + now.tv_nsec / 1e9 - start_s) * 1000);
}

}  // namespace

LoadedHook probe_hook_from_environment() {
  const char* dir = std::getenv("KIV_DESKTOP_PROBE_DIR");
  if (!dir || !*dir) return {};
  auto probe = std::make_shared<Probe>();
  probe->dir = dir;
  return [probe](void* view, const std::string& name) {
    auto* p = new Pending{probe.get(), WEBKIT_WEB_VIEW(view), name, ++probe->loads[name]};
    // When the page had loaded, for the start-up figure.
    core::write_atomic(probe->dir / (name + "-" + std::to_string(p->n) + ".loaded-ms"),
                       std::to_string(ms_since_process_start()), false);
    // The timer and callbacks run after the hook returns; this reference keeps the view alive if
    // its window closes first.
    g_object_ref(p->view);
    g_timeout_add(SETTLE_MS, settled, p);
  };
}

}  // namespace kiv::desktop

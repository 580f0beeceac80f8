/*
 * Builds the GTK windows around WebKit views and decides which addresses may load in them. Each of
 * the two run_ functions keeps its state on its own stack, hands its address to signal handlers,
 * and blocks in gtk_main until the window's destroy signal ends the loop. In the main window, page
 * messages reach on_bridge, which can open the display; window.open goes through on_create; and
 * main_policy sends foreign http and https addresses to the browser. init_windows has to succeed
 * before either run_ function is called.
 */
#include "desktop/windows.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "desktop/launcher.h"

namespace kiv::desktop {

namespace {

// The script in CHOOSER_PAGE spells this name out, so the two must change together.
constexpr const char* CHOOSER_HANDLER = "kivChooser";
constexpr const char* BRIDGE_HANDLER = "kivDesktop";

constexpr std::string_view CHOOSER_PAGE = R"html(<!doctype html>
<html lang="ar" dir="rtl"><head><meta charset="utf-8"><title>KIV — اختيار الوضع</title>
<style>
  html, body { margin: 0; height: 100%; overflow: hidden; }
  body { background: #eef0f4; font-family: "Noto Sans Arabic", "Noto Sans", sans-serif; color: #1f2937;
         display: flex; align-items: center; justify-content: center; }
  .card { width: 420px; box-sizing: border-box; background: #fff; border-radius: 14px; padding: 14px 18px 6px;
          box-shadow: 0 6px 24px rgba(15, 23, 42, 0.12); }
  h1 { margin: 0; font-size: 19px; line-height: 1.3; }
  p { margin: 0 0 10px; color: #4b5563; font-size: 13px; }
  button { display: block; width: 100%; text-align: right; background: #fff; border: 2px solid #e5e7eb;
           border-radius: 10px; padding: 7px 12px; margin: 0 0 8px; font: inherit; cursor: pointer; }
  button:hover, button:focus-visible { border-color: #4f46e5; outline: none; }
  button b { display: block; font-size: 15px; line-height: 1.4; }
  button small { display: block; color: #6b7280; font-size: 12px; line-height: 1.45; margin-top: 1px; }
</style></head>
<body><div class="card">
  <h1>KIV</h1>
  <p>اختر وضع هذا الجهاز. يُسأل مرة واحدة فقط.</p>
  <button data-mode="room"><b>وضع القاعة</b><small>جهاز التدريسي — يعرض QR ويسجّل الحضور على الواي فاي بلا إنترنت</small></button>
  <button data-mode="central"><b>وضع المركز</b><small>سيرفر الكلية — يستقبل من القاعات ويصدر التقارير الرسمية</small></button>
</div>
<script>
  for (const b of document.querySelectorAll('button'))
    b.addEventListener('click', () => window.webkit.messageHandlers.kivChooser.postMessage(b.dataset.mode));
</script>
</body></html>)html";

// Owned by the signal connection made in watch_loads, whose destroy callback deletes it when the
// handler goes away.
struct LoadWatch {
  LoadedHook hook;
  std::string name;
};

// Acts on the last load event only. WebKit sends it after a load that ended in an error too, so
// the hook can run for a page that did not arrive.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<LoadWatch*>(data);
  if (event == WEBKIT_LOAD_FINISHED && w->hook) w->hook(view, w->name);
}

void watch_loads(WebKitWebView* view, const LoadedHook& hook, const std::string& name) {
  if (!hook) return;
  auto* w = new LoadWatch{hook, name};
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), w,
                        [](gpointer d, GClosure*) { delete static_cast<LoadWatch*>(d); }, GConnectFlags(0));
}

// ---- the chooser

struct ChooserState {
  // Stays empty when the window is closed without a valid click, which is how run_chooser reports
  // that case.
  std::optional<core::AppMode> choice;
  GtkWidget* window = nullptr;
};

// Takes the mode a button posted. A recognised mode is stored before the window is destroyed,
// because the destroy signal quits gtk_main and run_chooser then returns the stored value. Other
// text leaves the window open for another click.
gboolean on_choose(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* st = static_cast<ChooserState*>(data);
  if (jsc_value_is_string(value)) {
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), g_free);
    if (auto mode = core::parse_app_mode(text.get())) {
      st->choice = mode;
      gtk_widget_destroy(st->window);
    }
  }
  webkit_script_message_reply_return_value(reply, jsc_value_new_boolean(jsc_value_get_context(value), st->choice.has_value()));
  return TRUE;
}

// Only the chooser's own page: no link or script leads anywhere else.
gboolean stay_on_page(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    // run_chooser loads the page with about:blank as its address, so this one navigation must
    // pass. FALSE hands the decision back to WebKit's default handling.
    if (uri && std::string_view(uri) == "about:blank") return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// ---- the main window and its bridge

struct MainState {
  std::string origin;  // "http://127.0.0.1:<port>"
  std::string key;     // the bridge's per-run secret
  std::optional<std::filesystem::path> icon;
  LoadedHook loaded;
  WebKitWebView* main_view = nullptr;
};

bool is_ours(const MainState& st, std::string_view uri) {
  return uri == st.origin || uri.substr(0, st.origin.size() + 1) == st.origin + "/";
}

void set_icon(GtkWindow* w, const std::optional<std::filesystem::path>& icon) {
  if (!icon) return;
  GError* err = nullptr;
  // A window without its icon is still a window.
  if (!gtk_window_set_icon_from_file(w, icon->c_str(), &err) && err) g_error_free(err);
}

// The default size is only where the window starts; the geometry hint is what stops the user from
// shrinking it below the minimum. The caller still has to add a child and show it.
GtkWidget* make_window(const char* title, int width, int height, int min_width, int min_height) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), title);
  gtk_window_set_default_size(GTK_WINDOW(w), width, height);
  GdkGeometry g{};
  g.min_width = min_width;
  g.min_height = min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &g, GDK_HINT_MIN_SIZE);
  return w;
}

gboolean main_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data);
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* nav, gpointer data);

// A second window of the program: the display (its own title and size) or
// another page of ours (a printable sheet), in the main window's web context,
// so it is signed in as the main window is. Pages of other origins open in
// the browser instead.
struct Secondary {
  // The two strings point at literals, so a copy of this struct can be kept in Pending without
  // owning anything.
  const char* title;
  int width, height;
  const char* name;  // for the load hook
};
// The match is exact: /display gets the display's title and size, while /display?x=1 falls through
// to the general page kind.
Secondary secondary_for(const MainState& st, std::string_view uri) {
  if (uri == st.origin + "/display") return {"KIV — شاشة العرض", 1280, 800, "display"};
  return {"KIV", 1100, 800, "page"};
}

// No destroy handler is connected here, unlike in run_main_window, so closing a secondary window
// leaves the program running.
void show_in_window(MainState& st, GtkWidget* view, const Secondary& kind) {
  GtkWidget* w = make_window(kind.title, kind.width, kind.height, 800, 600);
  set_icon(GTK_WINDOW(w), st.icon);
  gtk_container_add(GTK_CONTAINER(w), view);
  gtk_widget_show_all(w);
}

// Gives a secondary view the same policy and window.open rules as the main one. The handlers
// receive the bare address of st, so st has to live as long as they can fire. Call it before the
// view starts loading, or the first navigation escapes main_policy.
void guard_view(MainState& st, GtkWidget* view, const Secondary& kind) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(main_policy), &st);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &st);
  watch_loads(WEBKIT_WEB_VIEW(view), st.loaded, kind.name);
}

// Opens one of our addresses from the program's side, with no opener page. The view borrows the
// main view's web context, so main_view must be set first. The address is not checked here;
// main_policy judges it when the load starts.
bool open_secondary(MainState& st, const std::string& uri) {
  GtkWidget* view = webkit_web_view_new_with_context(webkit_web_view_get_context(st.main_view));
  if (!view) return false;
  const Secondary kind = secondary_for(st, uri);
  guard_view(st, view, kind);
  show_in_window(st, view, kind);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  return true;
}

bool open_display(MainState& st) { return open_secondary(st, st.origin + "/display"); }

// Carries the window kind from on_create to the ready-to-show handler, which runs later; the
// signal connection owns and deletes it.
struct Pending {
  MainState* st;
  Secondary kind;
};

// window.open() of one of our pages: a view related to its opener (the
// script keeps its handle to it), shown once WebKit says it is ready.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* nav, gpointer data) {
  auto* st = static_cast<MainState*>(data);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  const std::string uri = raw ? raw : "";
  // A blank window is one our page fills itself (a sheet to print).
  const bool blank = uri.empty() || uri == "about:blank";
  // Returning nullptr means no window is made. Foreign http and https addresses go to the browser,
  // and other schemes, such as mailto:, are dropped.
  if (!blank && !is_ours(*st, uri)) {
    if (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0) open_in_browser(uri);
    return nullptr;
  }
  // The view is created empty and returned to WebKit, which loads the requested address into it;
  // loading it here as well would be a second load.
  GtkWidget* child = webkit_web_view_new_with_related_view(view);
  const Secondary kind = secondary_for(*st, uri);
  guard_view(*st, child, kind);
  // The kind is settled from the address asked for at creation, so a blank window that the page
  // fills itself gets the general page title and size.
  auto* pending = new Pending{st, kind};
  g_signal_connect_data(
      child, "ready-to-show",
      G_CALLBACK(+[](WebKitWebView* v, gpointer d) {
        auto* p = static_cast<Pending*>(d);
        show_in_window(*p->st, GTK_WIDGET(v), p->kind);
      }),
      pending, [](gpointer d, GClosure*) { delete static_cast<Pending*>(d); }, GConnectFlags(0));
  return child;
}

// Answers a message from the bridge script. The address tested is the one the main view shows now.
// A message that fails a test is still answered, with false, so the promise in the page settles
// instead of waiting.
gboolean on_bridge(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* st = static_cast<MainState*>(data);
  bool ok = false;
  const char* uri = webkit_web_view_get_uri(st->main_view);
  // Only our own page, and only the script we injected into its top frame
  // (it alone knows the key): a frame of another origin cannot open windows.
  if (uri && is_ours(*st, uri) && jsc_value_is_object(value)) {
    // A missing property reads as undefined and turns into the text "undefined", which matches
    // neither the key nor the call name, so a malformed object ends in false.
    JSCValue* call = jsc_value_object_get_property(value, "call");
    JSCValue* key = jsc_value_object_get_property(value, "key");
    std::unique_ptr<char, decltype(&g_free)> call_s(jsc_value_to_string(call), g_free);
    std::unique_ptr<char, decltype(&g_free)> key_s(jsc_value_to_string(key), g_free);
    // The key is tested before the call name, and open_display is the one call understood; a new
    // call needs a branch here and a function in bridge_script.
    if (core::constant_time_equal(key_s.get(), st->key) && std::string_view(call_s.get()) == "open_display")
      ok = open_display(*st);
    g_object_unref(call);
    g_object_unref(key);
  }
  webkit_script_message_reply_return_value(reply, jsc_value_new_boolean(jsc_value_get_context(value), ok));
  return TRUE;
}

// Our windows show only our own pages: a link of ours that asks for a new
// window gets one of ours (see on_create), anything outside the program opens
// in the browser, never in a window that holds the bridge.
gboolean main_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* st = static_cast<MainState*>(data);
  // Response decisions are of another type that carries no navigation action, so they must leave
  // before the cast below.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  const std::string uri = raw ? raw : "";
  // FALSE lets WebKit go on: a navigation loads in place, and a new-window request moves on to
  // on_create.
  if (is_ours(*st, uri) || uri == "about:blank") return FALSE;
  // Refused whatever the scheme; only http and https are then passed to the browser.
  webkit_policy_decision_ignore(decision);
  if (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0) open_in_browser(uri);
  return TRUE;
}

}  // namespace

// Builds the script text with the key held in the function's closure, not as a property of window.
// The JSON dump doubles as a JavaScript string literal, so quotes or backslashes in a key stay
// inside the string; it throws on a key that is not valid UTF-8. Without the message handler the
// script defines nothing. Freezing the object and making the property read-only keeps page code
// from swapping open_display for something else.
std::string bridge_script(const std::string& key) {
  const std::string quoted = nlohmann::json(key).dump();
  return "(function () {\n"
         "  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers." +
         std::string(BRIDGE_HANDLER) +
         ";\n"
         "  if (!handler) return;\n"
         "  var key = " + quoted +
         ";\n"
         "  var api = Object.freeze({\n"
         "    open_display: function () { return handler.postMessage({ call: 'open_display', key: key })"
         ".then(function (r) { return r === true; }); }\n"
         "  });\n"
         "  Object.defineProperty(window, 'kivDesktop', { value: api, writable: false, configurable: false });\n"
         "})();\n";
}

bool init_windows(std::string& reason) {
  // The window class the desktop entry's StartupWMClass names.
  g_set_prgname("kiv-desktop");
  // Both names are set before gtk_init_check because GTK takes the default window class from the
  // program name while it starts.
  g_set_application_name("KIV");
  if (gtk_init_check(nullptr, nullptr)) return true;
  reason = "لا شاشة رسومية متاحة (DISPLAY)";
  return false;
}

std::optional<core::AppMode> run_chooser(const LoadedHook& loaded) {
  ChooserState st;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The handler name is the signal's detail, so on_choose hears only this handler's messages.
  // Connecting before registering leaves no moment when a message could arrive unheard.
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + CHOOSER_HANDLER).c_str(),
                   G_CALLBACK(on_choose), &st);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, CHOOSER_HANDLER, nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  // The view holds its own reference to the manager, so the one from creation is given back.
  g_object_unref(ucm);
  g_signal_connect(view, "decide-policy", G_CALLBACK(stay_on_page), nullptr);
  st.window = make_window("KIV — اختيار الوضع", 470, 330, 470, 330);
  gtk_container_add(GTK_CONTAINER(st.window), view);
  // A valid click and the window's close button both end in destroy, so this one connection ends
  // the loop in either case.
  g_signal_connect(st.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  watch_loads(WEBKIT_WEB_VIEW(view), loaded, "chooser");
  // The address given here must stay the one that stay_on_page lets through, or the chooser would
  // block its own page.
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), std::string(CHOOSER_PAGE).c_str(), "about:blank");
  gtk_widget_show_all(st.window);
  gtk_main();
  return st.choice;
}

// Wires up the content manager, view and window, then loads the origin's root page last, when the
// handlers are in place. False comes back only when the view could not be made; a page that fails
// to load still gives true once the window is closed.
bool run_main_window(const MainWindowOptions& options, std::string& reason) {
  MainState st;
  st.origin = options.url;
  // Made anew for each run and shared by the injected script and on_bridge, which compares against
  // it.
  st.key = core::random_hex(16);
  st.icon = options.icon;
  st.loaded = options.loaded;

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + BRIDGE_HANDLER).c_str(),
                   G_CALLBACK(on_bridge), &st);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, BRIDGE_HANDLER, nullptr);
  // Patterns carry no port: the host is matched here, the port by is_ours.
  const std::string allow = "http://127.0.0.1/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  // Injection at document start defines the bridge before the page's own scripts run, and the
  // top-frame setting keeps the key out of embedded frames.
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(st.key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  g_object_unref(ucm);
  if (!view) {
    reason = "تعذّر إنشاء عارض الويب";
    return false;
  }
  st.main_view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(main_policy), &st);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &st);
  GtkWidget* w = make_window("KIV", 1280, 820, 1024, 640);
  set_icon(GTK_WINDOW(w), st.icon);
  gtk_container_add(GTK_CONTAINER(w), view);
  // Closing the main window ends the program, display window included.
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  watch_loads(st.main_view, st.loaded, "main");
  webkit_web_view_load_uri(st.main_view, (st.origin + "/").c_str());
  gtk_widget_show_all(w);
  // Blocks until the main window is destroyed; st has to stay on the stack for as long as the
  // handlers use it.
  gtk_main();
  return true;
}

// Only the launch is reported: true does not mean that the page opened. The error is freed and its
// message dropped, so callers learn just success or failure.
bool open_in_browser(const std::string& url) {
  GError* err = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err);
  if (err) g_error_free(err);
  return ok;
}

}  // namespace kiv::desktop

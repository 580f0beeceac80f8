/*
 * Seeds the app's database directly and drives the same app through HTTP on its port, so a test
 * can put rows in with exec, send a request and look at the result with scalar. A lecture goes
 * through start, then page or ticket_for, then checkin, and each step takes its tokens from the
 * JSON of an earlier one. Refusals come back as a status from call, page and checkin, while start,
 * ticket_for and hold_lecture throw, since their callers need the step to have worked. The order
 * in which the server class declares its members is also the order in which the parts come up.
 */
#pragma once
// A room server with the interface present, a small roster and a signed-in
// instructor, for the session API and the phone's endpoints over real HTTP.
// Time is the hand-moved test clock; the throttles have their own hand clock.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/db.h"
#include "support/app_server.h"
#include "support/auth_helpers.h"
#include "support/http_client.h"
#include "support/json_api.h"
#include "support/lecture_db.h"

namespace kiv::test {

// body is a discarded JSON value when the answer is not JSON, as with an empty 204; raw still has
// the text.
struct LectureReply {
  int status = 0;
  nlohmann::json body;
  HttpResponse raw;
  // Empty unless detail is a string, so a list or an object there also reads as empty.
  std::string detail() const {
    return body.is_object() && body.contains("detail") && body["detail"].is_string()
               ? body["detail"].get<std::string>()
               : std::string();
  }
};

// What the student page served: the boot object and the device cookie.
struct LecturePage {
  int status = 0;
  // Null when the page carried no boot object, discarded when its text did not parse.
  nlohmann::json boot;
  std::string cookie;  // the kiv_dev value set, empty when none
  HttpResponse raw;
};

class LectureServer {
 public:
  // `configure` has the last word on the room's settings (a sync key, say).
  explicit LectureServer(std::function<void(core::Settings&)> configure = {})
      : server_(options(this, std::move(configure))),
        instructor(sign_in_as(app(), "inst1", "instructor", "د. ليلى")),
        registrar(sign_in_as(app(), "reg", "registrar", "المسجّل")) {
    // The ids are written out so that the stage numbers given to add_student below match these
    // rows.
    exec("INSERT INTO stages (id, name, display_order, is_active) VALUES (1, 'الأولى', 0, 1), (2, 'الثانية', 1, 1)");
    add_student("1001", "أحمد علي", 1);
    add_student("1002", "سارة حسن", 1);
    add_student("1003", "علي كاظم", 1);
    add_student("2001", "زيد كريم", 2);
  }

  api::App& app() { return server_.app(); }
  std::uint16_t port() const { return server_.port(); }

  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    // Each call is a transaction of its own.
    app().db().transact([&](core::UnitOfWork& u) { u.exec(sql, args...); });
  }
  template <class T, class... A>
  T scalar(std::string_view sql, const A&... args) {
    auto u = app().db().unit(core::Access::read_only);
    return u.template scalar<T>(sql, args...);
  }
  int64_t add_student(const std::string& no, const std::string& name, int64_t stage) {
    // The subquery counts the rows before this one goes in, so students added to an empty table
    // get import_order 0, 1, 2 and so on.
    exec("INSERT INTO students (student_no, full_name, department, stage_id, import_order, enrolled_from, is_active, "
         "created_at, updated_at) VALUES (?1, ?2, 'حاسبات', ?3, (SELECT COUNT(*) FROM students), '', 1, ?4, ?4)",
         no, name, stage, core::utcnow());
    // The id is looked up by number, so no must not repeat a student already there.
    return scalar<int64_t>("SELECT id FROM students WHERE student_no = ?", no);
  }

  LectureReply call(std::string_view method, std::string_view target, const std::string& token = {},
                    const std::optional<nlohmann::json>& body = std::nullopt) {
    LectureReply r;
    r.raw = json_request(port(), method, target, body, token);
    r.status = r.raw.status;
    // The last argument turns parse exceptions off: a test can still check the status of an answer
    // that is not JSON.
    r.body = nlohmann::json::parse(r.raw.text(), nullptr, false);
    return r;
  }

  // Starts a lecture as the instructor; the session view.
  nlohmann::json start(const std::string& subject = "برمجة", const std::string& stage = "الأولى",
                       const std::string& group = "") {
    auto r = call("POST", "/api/sessions/start", instructor.token,
                  nlohmann::json{{"subject_name", subject}, {"stage_name", stage}, {"study_group", group}});
    if (r.status != 201) throw std::runtime_error("start failed: " + r.raw.text());
    return r.body;
  }

  LecturePage page(const std::string& token, const std::string& nonce, const std::string& cookie = {}) {
    return page_at("/s/" + token + "/" + nonce, cookie);
  }

  LecturePage page_at(const std::string& path, const std::string& cookie = {}) {
    HttpClient::HeaderList headers;
    // The device cookie goes second, behind an unrelated one, so the server has to pick it out by
    // name.
    if (!cookie.empty()) headers.emplace_back("Cookie", "other=1; kiv_dev=" + cookie);
    LecturePage p;
    p.raw = http_request(port(), "GET", path, headers);
    p.status = p.raw.status;
    const std::string html = p.raw.text();
    const std::string mark = "window.__KIV_BOOT__=";
    auto at = html.find(mark);
    if (at != std::string::npos) {
      // The object runs from just after the mark to the closing script tag.
      auto end = html.find("</script>", at);
      p.boot = nlohmann::json::parse(html.substr(at + mark.size(), end - at - mark.size()), nullptr, false);
    }
    if (auto set = p.raw.header("Set-Cookie")) {
      auto b = set->find("kiv_dev=");
      // 8 is the length of "kiv_dev=". For "kiv_dev=abc; Path=/" b is 0 and the semicolon is at
      // 11, which leaves 3 characters, "abc"; without a semicolon the rest of the header is taken.
      if (b != std::string::npos) p.cookie = set->substr(b + 8, set->find(';', b) - b - 8);
    }
    return p;
  }

  // A ticket for a fresh device of the lecture in this view.
  std::string ticket_for(const nlohmann::json& view, const std::string& cookie = {}) {
    // With no cookie given, none is sent, and the server sees a browser it has not met.
    auto p = page(view["join_token"], view["qr_nonce"], cookie);
    if (!p.boot.value("ok", false)) throw std::runtime_error("page refused: " + p.boot.dump());
    return p.boot["ticket"];
  }

  LectureReply checkin(const nlohmann::json& view, const std::string& ticket, const std::string& student_no) {
    // No bearer token goes with it: the ticket and the lecture's join token are all the phone has
    // to show.
    return call("POST", "/api/public/checkin", {},
                nlohmann::json{{"token", view["join_token"]}, {"ticket", ticket}, {"student_no", student_no}});
  }

  // A lecture with these check-ins, ended: its events wait in the outbox.
  void hold_lecture(std::initializer_list<const char*> students = {"1001", "1002"}) {
    auto view = start();
    for (const char* no : students) {
      // A new page is opened for each student, so no two of them share a ticket request or a
      // cookie.
      auto r = checkin(view, ticket_for(view), no);
      if (r.status != 200) throw std::runtime_error("check-in refused: " + r.raw.text());
    }
    if (call("POST", "/api/sessions/stop", instructor.token).status != 204) throw std::runtime_error("stop failed");
  }

  void advance_throttle_clock(double seconds) { throttle_seconds_ += seconds; }

 private:
  // Static, because it runs while server_ is still being built. It may read only members declared
  // above server_, and the lambda keeps self, which stays valid because the ManualClock member
  // rules out copying and moving.
  static AppServerOptions options(LectureServer* self, std::function<void(core::Settings&)> configure) {
    AppServerOptions o;
    o.mode = core::AppMode::room;
    o.configure = std::move(configure);
    o.static_dir = self->ui_.root;
    o.configure_app = [self](api::AppOptions& a) { a.throttle_clock = [self] { return self->throttle_seconds_.load(); }; };
    return o;
  }

 public:
  // Declared first so that the server starts on the stopped clock, and destroyed last so that the
  // system clock returns only after the server is gone.
  ManualClock clock;

 private:
  // Atomic because the test moves it while the server may be reading it. This and ui_ must stay
  // above server_, whose options use both.
  std::atomic<double> throttle_seconds_{1000.0};
  FakeInterface ui_;
  AppServer server_;

 public:
  // The accounts sign in through the running app, so they must stay below server_.
  SignedIn instructor;
  SignedIn registrar;
};

}  // namespace kiv::test

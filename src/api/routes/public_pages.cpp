// The two pages a phone opens: the join-code page and the student page that
// hands over the check-in ticket inside the interface's own HTML, so the
// ticket arrives with the page instead of after eighty phones have loaded
// the interface's files.
#include "api/routes/routes.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "api/app.h"
#include "api/context.h"
#include "core/db.h"
#include "core/roomlimit.h"
#include "core/settings.h"
#include "core/throttle.h"
#include "core/tickets.h"
#include "http/router.h"
#include "services/attendance.h"
#include "services/live_session.h"
#include "services/sessions.h"
#include "services/student_page.h"

namespace kiv::api {

namespace fs = std::filesystem;
namespace tickets = core::tickets;
namespace page = services::student_page;

namespace {

constexpr std::string_view kNoStore = "no-store, must-revalidate";

// The value of the named cookie among every Cookie header of the request.
std::optional<std::string> cookie_of(const http::Request& req, std::string_view name) {
  for (const auto& header : req.headers.all("Cookie")) {
    std::string_view rest(header);
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("index.html unreadable");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string join_too_many(int wait_seconds) {
  return "محاولات خاطئة كثيرة من هذا الجهاز — أعد المحاولة بعد " + std::to_string(wait_seconds) + " ثانية";
}

http::Response no_store(http::Response r) {
  r.headers.set("Cache-Control", std::string(kNoStore));
  r.headers.set("Pragma", "no-cache");
  return r;
}

// Wrong codes slow their address down: a code lives for a minute and a
// half, and unthrottled a script tries thousands a second. A right code never
// counts, and never wipes the count either (it is on the hall's screen, so it
// would let a guesser start afresh at will). While an address is held, every
// code it sends waits: answering a right one at once would show a guesser
// sending many in parallel which of them hit.
http::Response join_page(Ctx& c) {
  const std::string code = c.req.query.get("code").value_or("");
  if (code.empty()) return no_store(http::html(200, page::join_page()));
  auto& throttle = c.app.throttles().public_ip_throttle;
  const std::string key = "join:" + c.req.peer;
  if (auto d = throttle.check(key); !d.allowed) {
    http::Response r = http::html(429, page::join_page(join_too_many(d.wait_seconds), code));
    r.headers.set("Retry-After", std::to_string(d.wait_seconds));
    return no_store(std::move(r));
  }
  try {
    auto match = services::resolve_join_code(c.db(), c.app.settings(), code);
    http::Response r;
    r.status = 303;
    r.headers.set("Location", "/s/" + match.join_token + "/" + match.nonce);
    r.body = std::string();
    return no_store(std::move(r));
  } catch (const services::AttendanceError& e) {
    throttle.failed(key);
    return no_store(http::html(200, page::join_page(e.message(), code)));
  }
}

http::Response student_page(Ctx& c, const fs::path& index) {
  const auto& settings = c.app.settings();
  const std::string token = c.req.path_params.get("token").value_or("");
  const std::string nonce = c.req.path_params.get("nonce").value_or("");

  std::optional<std::string> device;
  if (auto cookie = cookie_of(c.req, tickets::COOKIE_NAME)) device = tickets::read_cookie(settings.secret_key, *cookie);
  const std::string device_id = device ? *device : tickets::new_device_id();
  const std::string cookie = tickets::set_cookie_header(settings.secret_key, device_id);

  // The device row is the page's only write, and it takes the database's
  // write lock until the answer is committed: the ticket, the page and the
  // cookie are all made before it, so a hall of phones queues for that lock
  // only as long as the insert takes.
  std::string html;
  double delay = 0;
  auto session = services::live_session::active_by_join_token(c.db(), token);
  if (!session) {
    html = page::insert_boot(read_text(index), page::refused_boot(page::MSG_NO_SESSION));
  } else if (!services::live_session::checkin_open(*session)) {
    html = page::insert_boot(read_text(index), page::refused_boot(services::MSG_WINDOW_CLOSED));
  } else {
    try {
      services::verify_nonce(*session, nonce, settings);
      const std::string ticket = tickets::mint(settings.secret_key, session->uid, device_id,
                                               int64_t{settings.checkin_ticket_minutes} * 60);
      html = page::insert_boot(read_text(index), page::accepted_boot(ticket, session->subject_name,
                                                                     session->stage_name, session->session_date));
      core::roomlimit::MintRequest mint{session->id, session->uid, session->stage_id, device_id, c.req.peer};
      delay = core::roomlimit::account_mint(c.db(), mint).delay_seconds;
    } catch (const services::AttendanceError& e) {
      html = page::insert_boot(read_text(index), page::refused_boot(e.message()));
    }
  }

  http::Response r = http::html(200, std::move(html));
  r.headers.add("Set-Cookie", cookie);
  // The device row is committed before the answer leaves; the connection
  // then waits on a timer, holding neither a worker nor the database.
  if (delay > 0) r.hold = std::chrono::milliseconds(static_cast<int64_t>(std::llround(delay * 1000.0)));
  return no_store(std::move(r));
}

}  // namespace

void mount_student_pages(http::Router& r, App& app, const fs::path& root) {
  (void)app;
  const fs::path index = root / "index.html";
  r.get("/j", handler(join_page)).query("code", http::QueryParam::Kind::text, "رمز الدخول").summary("صفحة رمز الدخول");
  // The link without its nonce (what `join_url` reads once check-in has
  // closed) is still the student page: the phone gets the page's own refusal
  // and its device cookie, never the staff interface.
  for (const char* pattern : {"/s/{token}/{nonce}", "/s/{token}/", "/s/{token}"}) {
    r.get(pattern, handler([index](Ctx& c) { return student_page(c, index); }))
        .writes()
        .commit_off_worker()
        .summary("صفحة الطالب");
  }
}

}  // namespace kiv::api

#pragma once
// The per-request context every handler receives: the request, the App, the
// request's unit of work (opened on first use) and the signed-in account once
// a guard has resolved it.
#include <any>
#include <functional>
#include <memory>
#include <optional>

#include "core/db.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "models/user.h"

namespace kiv::api {

class App;

class Ctx {
 public:
  Ctx(http::Request& req, App& app, core::Access access) : req(req), app(app), access_(access) {}

  http::Request& req;
  App& app;
  // The signed-in account, set by the first guard that resolves it (api/deps.h)
  // and reused by every later guard and the handler.
  std::optional<models::User> user;

  // The request's unit of work: read-only unless the route declares writes().
  core::UnitOfWork& db();
  // Commits what the handler wrote; called after the handler returned and
  // before the answer is sent. A failure here is the request's failure.
  void commit();
  // commit() without waiting here for the shared COMMIT; see UnitOfWork::commit_then.
  void commit_then(core::UnitOfWork::CommitDone done);

 private:
  core::Access access_;
  std::optional<core::UnitOfWork> uow_;
};

// The context the around hook attached to this request.
Ctx& ctx_of(http::Request& req);

using CtxHandler = std::function<http::Response(Ctx&)>;
// Adapts a handler written against Ctx to the router.
http::Handler handler(CtxHandler fn);

// The around hook: one unit of work per request, committed before the answer
// is sent, rolled back (by its destructor) on any error.
http::Around unit_of_work_around(App& app);

}  // namespace kiv::api

/*
 * Ties one request to one unit of work. The around hook stores a Ctx in the request's locals,
 * guards and handlers find it again through ctx_of(), and the unit opens lazily on the first db()
 * call, so a request that never touches the database commits nothing.
 */
#include "api/context.h"

#include <stdexcept>

#include "api/app.h"

namespace kiv::api {

core::UnitOfWork& Ctx::db() {
  if (!uow_) uow_.emplace(app.db().unit(access_));
  return *uow_;
}

void Ctx::commit_then(core::UnitOfWork::CommitDone done) {
  if (uow_) {
    uow_->commit_then(std::move(done));
  } else {
    // No unit was opened, so there is nothing to wait for and success is reported at once.
    done(nullptr);
  }
}

void Ctx::commit() {
  if (uow_) uow_->commit();
}

Ctx& ctx_of(http::Request& req) {
  auto* p = std::any_cast<std::shared_ptr<Ctx>>(&req.locals);
  if (!p || !*p) throw std::logic_error("request has no context");
  return **p;
}

http::Handler handler(CtxHandler fn) {
  return [fn = std::move(fn)](http::Request& req) { return fn(ctx_of(req)); };
}

http::Around unit_of_work_around(App& app) {
  return [&app](http::Request& req, const http::Route& route, const std::function<http::Response()>& next) {
    auto ctx = std::make_shared<Ctx>(req, app, route.writes ? core::Access::read_write : core::Access::read_only);
    req.locals = ctx;
    // The unit of work must be closed (rolled back when not committed) before
    // the error answer is built, so no transaction outlives the handler.
    struct Detach {
      http::Request& r;
      ~Detach() { r.locals.reset(); }
    } detach{req};
    http::Response resp = next();
    if (!route.commit_off_worker) {
      ctx->commit();
      return resp;
    }
    auto settlement = std::make_shared<http::Settlement>();
    ctx->commit_then([settlement](std::exception_ptr failure) { settlement->settle(std::move(failure)); });
    // A commit still pending travels with the response; one that has already failed is rethrown
    // here and becomes the request's failure.
    if (!settlement->settled()) {
      resp.settles_later = std::move(settlement);
    } else if (auto failure = settlement->failure()) {
      std::rethrow_exception(failure);
    }
    return resp;
  };
}

}  // namespace kiv::api

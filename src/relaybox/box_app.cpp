/*
 * Serves the relay box over HTTP: it builds the store and server from the settings and maps the
 * routes under /relay to store calls. A request's bearer token becomes a Caller first, then its
 * body or query is checked, and only then is the store asked. The handlers hold a pointer to Impl,
 * which stays at one address behind the unique_ptr while the server runs. Starting goes from the
 * database outwards to the listening socket, and stopping goes from the network inwards.
 */
#include "relaybox/box_app.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/db.h"
#include "core/logging.h"
#include "http/errors.h"
#include "http/response.h"
#include "http/router.h"
#include "http/server.h"
#include "relaybox/box_requests.h"
#include "relaybox/parcel_store.h"
#include "relaybox/tls_front.h"

namespace kiv::relaybox {

namespace {

using nlohmann::json;

// 256 KiB. It caps acknowledgement bodies, where 500 ids of 128 characters need about 64,000
// bytes, and it is the allowance for the JSON around a deposit's base64 text.
constexpr std::size_t kSmallBody = 256 * 1024;

}  // namespace

// Members are destroyed in reverse order, so the TLS front goes before the server behind it, and
// the store before the database it was built on. Keep that order when adding members.
struct RelayBox::Impl {
  BoxSettings settings;
  std::unique_ptr<core::Database> db;
  std::unique_ptr<ParcelStore> store;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<TlsFront> tls;

  // "Bearer abc" gives the token "abc". A missing header or another scheme gives an empty token,
  // which identify refuses, so both end in the same 401 as an unknown token.
  Caller caller_of(const http::Request& req) {
    const std::string header = req.headers.get("Authorization").value_or("");
    const std::string token = header.rfind("Bearer ", 0) == 0 ? header.substr(7) : std::string();
    auto caller = store->identify(token, settings.center_token, settings.room_token);
    if (!caller) throw http::ApiError(401, MSG_BAD_TOKEN);
    return *caller;
  }

  // Store refusals become their answers.
  template <class F>
  static http::Response answering(F&& fn) {
    // Only BoxError is translated. An http::ApiError from caller_of or the body readers passes
    // through with its own status and text.
    try {
      return fn();
    } catch (const BoxError& e) {
      throw http::ApiError(e.status(), e.what());
    }
  }

  void mount() {
    auto g = router.group("/relay");
    g.get("/status", [this](http::Request& req) {
      const Caller c = caller_of(req);
      json out = {{"role", c.is_center() ? "center" : "room"}};
      // The instance is empty for the centre and for a room using the shared token, so the id
      // appears only for a registered device token.
      if (!c.instance.empty()) out["instance_id"] = c.instance;
      return http::json(200, out);
    });
    g.post("/parcels", [this](http::Request& req) {
       return answering([&] {
         const Caller c = caller_of(req);
         const Parcel p = read_deposit(req.body);
         // False means the parcel_id is already held. The answer is still 200, so a sender that
         // lost the first reply can repeat the deposit.
         const bool stored = store->deposit(c, p);
         return http::json(200, json{{"stored", stored}, {"parcel_id", p.parcel_id}});
       });
     }).max_body(MAX_DEPOSIT_BODY + kSmallBody, "الطرد أكبر من 16 ميغابايت");
    g.get("/parcels", [this](http::Request& req) {
      return answering([&] {
        const Caller c = caller_of(req);
        const std::string recipient = req.query.get("recipient").value_or("");
        // id_chars refuses an empty string, so a room that names no mailbox gets this 400. The
        // centre's listing does not use the recipient.
        if (!c.is_center() && !id_chars(recipient, 64)) throw http::ApiError(400, "حدّد صندوق القاعة (recipient)");
        int limit = DEFAULT_LIST_LIMIT;
        if (auto l = req.query.get("limit")) {
          try {
            limit = std::stoi(*l);
          } catch (...) {
            // Text that is no number, or one too large for int, becomes 0 and falls into the range
            // error below.
            limit = 0;
          }
          if (limit < 1 || limit > MAX_LIST_LIMIT) throw http::ApiError(400, "limit بين 1 و100");
        }
        json parcels = json::array();
        // The returned vector lives until the loop ends, so the large bodies can be moved into the
        // JSON instead of copied.
        for (auto& p : store->list(c, recipient, limit))
          parcels.push_back({{"parcel_id", std::move(p.parcel_id)}, {"body_b64", std::move(p.body_b64)}});
        return http::json(200, json{{"parcels", std::move(parcels)}});
      });
    })
        .query("recipient", http::QueryParam::Kind::text, "صندوق القاعة")
        .query("limit", http::QueryParam::Kind::text, "عدد الطرود (1 إلى 100)");
    g.post("/parcels/ack", [this](http::Request& req) {
       return answering([&] {
         const Caller c = caller_of(req);
         const auto [list, recipient] = read_ack(req.body);
         return http::json(200, json{{"acked", store->ack(c, list, recipient)}});
       });
     }).max_body(kSmallBody);
    g.post("/devices", [this](http::Request& req) {
       return answering([&] {
         const Caller c = caller_of(req);
         const auto [instance, token] = read_device(req.body);
         store->register_device(c, instance, token, settings.center_token, settings.room_token);
         return http::json(200, json{{"ok", true}, {"instance_id", instance}});
       });
     }).max_body(8 * 1024);
  }
};

RelayBox::RelayBox(BoxSettings settings) : impl_(std::make_unique<Impl>()) { impl_->settings = std::move(settings); }

// stop tests both pointers, so a box that was never started can be destroyed too.
RelayBox::~RelayBox() { stop(); }

void RelayBox::start() {
  auto& s = impl_->settings;
  std::filesystem::create_directories(s.data_dir);
  // Replaces the mode on every start, also for an existing folder, so that only the owner can
  // enter the place where the database lies.
  std::filesystem::permissions(s.data_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  impl_->db = std::make_unique<core::Database>(s.db_path());
  StoreLimits limits;
  limits.max_parcels_per_mailbox = s.max_parcels_per_mailbox;
  // The cast comes first because 2048 MiB is 2,147,483,648 bytes, one more than a 32-bit int
  // holds.
  limits.max_mailbox_bytes = static_cast<std::int64_t>(s.max_mailbox_mib) * 1024 * 1024;
  impl_->store = std::make_unique<ParcelStore>(*impl_->db, limits);
  impl_->store->prepare();
  impl_->mount();
  http::ServerOptions options;
  options.filters.cors_origins.clear();
  impl_->server = std::make_unique<http::Server>(impl_->router, options);
  if (s.tls()) {
    // The HTTP server listens on loopback only; the TLS front is what the
    // network reaches.
    impl_->server->start("127.0.0.1", 0);
    // Port 0 let the system choose, so the server must be listening before its real port can be
    // given to the front.
    impl_->tls = std::make_unique<TlsFront>(s.tls_cert, s.tls_key, impl_->server->port());
    impl_->tls->start(s.host, static_cast<std::uint16_t>(s.port));
  } else {
    impl_->server->start(s.host, static_cast<std::uint16_t>(s.port));
  }
  core::log("kiv.relaybox")->info("صندوق البريد يعمل على {}:{} ({})", s.host, port(), s.tls() ? "HTTPS" : "HTTP");
}

void RelayBox::stop() {
  // The front stops first, so it no longer passes connections to a server that is shutting down.
  if (impl_->tls) impl_->tls->stop();
  if (impl_->server) impl_->server->stop();
}

std::uint16_t RelayBox::port() const {
  // With TLS this is the public port, not the loopback one behind it. Before start the result is
  // 0.
  if (impl_->tls) return impl_->tls->port();
  return impl_->server ? impl_->server->port() : 0;
}

}  // namespace kiv::relaybox

#include "relaybox/box_app.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/db.h"
#include "core/logging.h"
#include "http/errors.h"
#include "http/response.h"
#include "http/router.h"
#include "http/server.h"
#include "relaybox/parcel_store.h"
#include "relaybox/tls_front.h"

namespace kiv::relaybox {

namespace {

using nlohmann::json;

constexpr std::size_t kSmallBody = 256 * 1024;
constexpr int kJsonDepth = 8;

// Answers come from rooms and a central server on the internet: the JSON is
// parsed with a bounded depth, and every field is checked for its type.
json read_object(const http::Request& req) {
  int depth = 0;
  bool too_deep = false;
  json::parser_callback_t guard = [&](int d, json::parse_event_t, json&) {
    depth = d;
    if (d > kJsonDepth) too_deep = true;
    return true;
  };
  json body = json::parse(req.body, guard, /*allow_exceptions=*/false);
  (void)depth;
  if (too_deep || !body.is_object()) throw http::ApiError(400, "جسم الطلب ليس كائن JSON صالحاً");
  return body;
}

bool id_chars(const std::string& s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':')) return false;
  return true;
}

bool base64_chars(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '+' || c == '/' || c == '=')) return false;
  return true;
}

std::string text_field(const json& body, const char* name, bool required, std::size_t max, bool id) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) {
    if (required) throw http::ApiError(400, std::string("الحقل ") + name + " مطلوب");
    return {};
  }
  if (!it->is_string()) throw http::ApiError(400, std::string("الحقل ") + name + " يجب أن يكون نصاً");
  std::string v = it->get<std::string>();
  if (v.empty() && !required) return v;
  if (id ? !id_chars(v, max) : v.size() > max) throw http::ApiError(400, std::string("قيمة غير صالحة في ") + name);
  return v;
}

}  // namespace

struct RelayBox::Impl {
  BoxSettings settings;
  std::unique_ptr<core::Database> db;
  std::unique_ptr<ParcelStore> store;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<TlsFront> tls;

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
      if (!c.instance.empty()) out["instance_id"] = c.instance;
      return http::json(200, out);
    });
    g.post("/parcels", [this](http::Request& req) {
       return answering([&] {
         const Caller c = caller_of(req);
         const json body = read_object(req);
         Parcel p;
         p.parcel_id = text_field(body, "parcel_id", true, 128, true);
         p.recipient = text_field(body, "recipient", false, 64, true);
         p.channel = text_field(body, "channel", false, 80, true);
         p.body_b64 = text_field(body, "body_b64", true, MAX_DEPOSIT_BODY, false);
         if (!base64_chars(p.body_b64)) throw http::ApiError(400, "قيمة غير صالحة في body_b64");
         const bool stored = store->deposit(c, p);
         return http::json(200, json{{"stored", stored}, {"parcel_id", p.parcel_id}});
       });
     }).max_body(MAX_DEPOSIT_BODY + kSmallBody, "الطرد أكبر من 16 ميغابايت");
    g.get("/parcels", [this](http::Request& req) {
      return answering([&] {
        const Caller c = caller_of(req);
        const std::string recipient = req.query.get("recipient").value_or("");
        if (!c.is_center() && !id_chars(recipient, 64)) throw http::ApiError(400, "حدّد صندوق القاعة (recipient)");
        int limit = DEFAULT_LIST_LIMIT;
        if (auto l = req.query.get("limit")) {
          try {
            limit = std::stoi(*l);
          } catch (...) {
            limit = 0;
          }
          if (limit < 1 || limit > MAX_LIST_LIMIT) throw http::ApiError(400, "limit بين 1 و100");
        }
        json parcels = json::array();
        for (auto& p : store->list(c, recipient, limit))
          parcels.push_back({{"parcel_id", std::move(p.parcel_id)}, {"body_b64", std::move(p.body_b64)}});
        return http::json(200, json{{"parcels", std::move(parcels)}});
      });
    });
    g.post("/parcels/ack", [this](http::Request& req) {
       return answering([&] {
         const Caller c = caller_of(req);
         const json body = read_object(req);
         auto ids = body.find("parcel_ids");
         if (ids == body.end() || !ids->is_array() || ids->size() > MAX_ACK_IDS)
           throw http::ApiError(400, "parcel_ids قائمةٌ لا تزيد على 500");
         std::vector<std::string> list;
         for (const auto& id : *ids) {
           if (!id.is_string() || !id_chars(id.get<std::string>(), 128)) throw http::ApiError(400, "قيمة غير صالحة في parcel_ids");
           list.push_back(id.get<std::string>());
         }
         const std::string recipient = text_field(body, "recipient", false, 64, true);
         return http::json(200, json{{"acked", store->ack(c, list, recipient)}});
       });
     }).max_body(kSmallBody);
    g.post("/devices", [this](http::Request& req) {
       return answering([&] {
         const Caller c = caller_of(req);
         const json body = read_object(req);
         const std::string instance = text_field(body, "instance_id", true, 64, true);
         const std::string token = text_field(body, "token", true, 200, true);
         if (token.size() < MIN_TOKEN_LENGTH) throw http::ApiError(400, "رمز الجهاز أقصر من 16 حرفاً");
         store->register_device(c, instance, token, settings.center_token, settings.room_token);
         return http::json(200, json{{"ok", true}, {"instance_id", instance}});
       });
     }).max_body(8 * 1024);
  }
};

RelayBox::RelayBox(BoxSettings settings) : impl_(std::make_unique<Impl>()) { impl_->settings = std::move(settings); }

RelayBox::~RelayBox() { stop(); }

void RelayBox::start() {
  auto& s = impl_->settings;
  std::filesystem::create_directories(s.data_dir);
  std::filesystem::permissions(s.data_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  impl_->db = std::make_unique<core::Database>(s.db_path());
  StoreLimits limits;
  limits.max_parcels_per_mailbox = s.max_parcels_per_mailbox;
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
    impl_->tls = std::make_unique<TlsFront>(s.tls_cert, s.tls_key, impl_->server->port());
    impl_->tls->start(s.host, static_cast<std::uint16_t>(s.port));
  } else {
    impl_->server->start(s.host, static_cast<std::uint16_t>(s.port));
  }
  core::log("kiv.relaybox")->info("صندوق البريد يعمل على {}:{} ({})", s.host, port(), s.tls() ? "HTTPS" : "HTTP");
}

void RelayBox::stop() {
  if (impl_->tls) impl_->tls->stop();
  if (impl_->server) impl_->server->stop();
}

std::uint16_t RelayBox::port() const {
  if (impl_->tls) return impl_->tls->port();
  return impl_->server ? impl_->server->port() : 0;
}

}  // namespace kiv::relaybox

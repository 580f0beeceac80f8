#pragma once
// A central server for machine-endpoint tests: an App in central mode with a
// sync key, the room identity ROOM approved, and signed calls made exactly as
// a room makes them (its answers checked against the nonce sent).
#include <string>

#include "core/db.h"
#include "core/webcall.h"
#include "services/room_devices.h"
#include "support/app_server.h"
#include "support/test_db.h"

namespace kiv::test {

inline constexpr const char* SYNC_KEY = "college-key-0123456789";
inline constexpr const char* ROOM_ID = "0123456789abcdef0123456789abcdef";

class CentralServer {
 public:
  explicit CentralServer(bool approve_room = true) : server_(options()) {
    if (approve_room) decide(ROOM_ID, "approved");
  }

  api::App& app() { return server_.app(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::filesystem::path db_file() const { return server_.data_dir() / "kiv_central.db"; }
  void sql(const std::string& script) { raw_sql(db_file(), script); }
  std::string scalar(const std::string& query) { return raw_scalar(db_file(), query); }

  void decide(const std::string& identity, const std::string& status) {
    auto uow = app().db().unit();
    services::room_devices::touch(uow, identity);
    services::room_devices::decide(uow, identity, status, "reg");
    uow.commit();
  }

  // One signed request as a room sends it.
  core::SignedAnswer call(const std::string& method, const std::string& path, const std::string& body = {},
                          const std::string& instance = ROOM_ID, const std::string& key = SYNC_KEY) {
    core::SignedCall c;
    c.central_url = url();
    c.key = key;
    c.instance = instance;
    c.method = method;
    c.path = path;
    c.body = body;
    return core::signed_webcall(c);
  }

 private:
  static AppServerOptions options() {
    AppServerOptions o;
    o.mode = core::AppMode::central;
    o.configure = [](core::Settings& s) {
      core::PairingValues p;
      p.sync_secret = SYNC_KEY;
      s.set_pairing(p);
    };
    return o;
  }

  AppServer server_;
};

}  // namespace kiv::test

#pragma once
// What the sign-in tests share: an App on loopback with its own data folder
// (which a test may keep across a restart) and a throttle clock moved by hand,
// accounts written straight into its database (JSON calls: support/json_api.h).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "core/db.h"
#include "core/passwords.h"
#include "core/settings.h"
#include "models/user.h"
#include "services/accounts.h"
#include "support/http_client.h"
#include "support/json_api.h"

namespace kiv::test {

inline constexpr const char* kPassword = "correct-horse-1";

// Seconds for the throttles, starting well away from zero.
struct ManualClock {
  std::atomic<double> now{10'000};
  void advance(double seconds) { now = now + seconds; }
  std::function<double()> fn() {
    return [this] { return now.load(); };
  }
};

struct AuthAppOptions {
  core::AppMode mode = core::AppMode::central;
  std::string host = "127.0.0.1";
  std::function<void(core::Settings&)> configure{};
};

class AuthApp {
 public:
  AuthApp(const std::filesystem::path& data_dir, ManualClock& clock, AuthAppOptions o = {}) {
    core::Settings s;
    s.mode = o.mode;
    s.data_dir = data_dir;
    s.host = o.host;
    s.port = 0;
    if (o.configure) o.configure(s);
    api::AppOptions options;
    options.static_dir = data_dir / "no-interface";
    options.throttle_clock = clock.fn();
    app_ = std::make_unique<api::App>(std::move(s), options);
    app_->start();
  }
  ~AuthApp() { app_->stop(); }

  api::App& app() { return *app_; }
  std::uint16_t port() const { return app_->port(); }

  struct NewAccount {
    std::string username{};
    std::string role = "instructor";
    std::string password = kPassword;
    std::string department{};
    bool must_change_password = false;
  };
  models::User add_user(const NewAccount& a) {
    services::NewUser u;
    u.username = a.username;
    u.password_hash = hash_of(a.password);
    u.display_name = a.username;
    u.role = a.role;
    u.department = a.department;
    u.must_change_password = a.must_change_password;
    return app_->db().transact([&](core::UnitOfWork& uow) { return services::create_user(uow, u); });
  }
  // Runs one statement on the App's database and commits.
  template <class... A>
  void sql(std::string_view statement, const A&... args) {
    app_->db().transact([&](core::UnitOfWork& uow) { uow.exec(statement, args...); });
  }
  models::User user(const std::string& username) {
    auto uow = app_->db().unit(core::Access::read_only);
    return *services::find_user_by_username(uow, username);
  }

 private:
  // One hash per distinct password per fixture: each costs ~70 ms.
  const std::string& hash_of(const std::string& password) {
    auto it = hashes_.find(password);
    if (it == hashes_.end()) it = hashes_.emplace(password, core::hash_password(password)).first;
    return it->second;
  }

  std::unique_ptr<api::App> app_;
  std::map<std::string, std::string> hashes_;
};

inline Reply login(std::uint16_t port, const std::string& username, const std::string& password = kPassword) {
  return call(port, "POST", "/api/auth/login", nlohmann::json{{"username", username}, {"password", password}});
}

// The token of a successful sign-in; empty (and a test failure) otherwise.
inline std::string token_for(std::uint16_t port, const std::string& username, const std::string& password = kPassword) {
  auto r = login(port, username, password);
  EXPECT_EQ(r.status, 200) << r.body.dump();
  return r.status == 200 ? r.body["access_token"].get<std::string>() : std::string();
}

}  // namespace kiv::test

#pragma once
// A bare HTTP server (no application) on a free loopback port, for the tests
// of the HTTP layer itself.
#include <gtest/gtest.h>

#include <memory>

#include "http/router.h"
#include "http/server.h"
#include "support/http_client.h"

namespace kiv::test {

class HttpServerTest : public ::testing::Test {
 protected:
  // Short periods so time-out tests finish quickly; long enough that a busy
  // machine never trips them by accident in the other tests.
  static http::ServerOptions quick_options() {
    http::ServerOptions o;
    o.io_threads = 2;
    o.worker_threads = 4;
    o.header_timeout = std::chrono::seconds(5);
    o.idle_timeout = std::chrono::seconds(5);
    o.body_read_timeout = std::chrono::seconds(5);
    return o;
  }

  void start(http::ServerOptions o = quick_options()) {
    server_ = std::make_unique<http::Server>(router_, std::move(o));
    server_->start("127.0.0.1", 0);
  }
  std::uint16_t port() const { return server_->port(); }

  http::Router router_;
  std::unique_ptr<http::Server> server_;  // declared after the router: stops first
};

}  // namespace kiv::test

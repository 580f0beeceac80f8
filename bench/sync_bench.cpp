// Room-to-central delivery over loopback, with a real central `kiv` process:
//
// The students are on the central server's roster, as they are in a college
// (the roster comes from there), so ingest finds each of them.
//
// 1. A room back from a month offline: its `kiv` process starts with 15,000
//    queued events (a lecture start and check-ins); the time from its start
//    until the central server has accepted the last one. The room's worker
//    waits 5 s after start-up before its first cycle; that wait is included.
// 2. Fifty rooms pushing at once: fifty room clients (each its own database
//    and identity, the real signed client) push a full batch of 200 events
//    at the same moment, for several rounds; errors and the push latencies.
//
//   build/bench/sync_bench [events=15000] [rooms=50] [rounds=4] [events_a_push=200] [unknown]
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/db.h"
#include "core/schema.h"
#include "core/settings.h"
#include "core/syncsignal.h"
#include "services/sync_client.h"
#include "support/sync_pair.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kiv::test::KivNode;

namespace {

const std::string KEY = "bench-college-sync-key-0001";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void catch_up(KivNode& central, int events) {
  KivNode room = KivNode::room(KEY, central.port(), 60);
  kiv::test::approve(central, room.instance_id());
  room.stop();
  std::vector<std::string> numbers;
  kiv::test::queue_checkins(room.db(), room.instance_id(), KEY, events - 1, &numbers);
  kiv::test::enrol(central, numbers);
  const auto t0 = Clock::now();
  room.start();
  const bool done = kiv::test::wait_until([&] { return kiv::test::undelivered(room) == 0; }, 600s);
  const double total = seconds_since(t0);
  std::printf("catch_up_events: %d events\n", events);
  std::printf("catch_up_delivered: %s\n", done ? "all" : "NOT ALL (gave up after 600 s)");
  std::printf("catch_up_time_from_start: %.2f s\n", total);
  std::printf("catch_up_time_after_startup_delay: %.2f s\n", total - 5.0);
  std::printf("catch_up_rate_after_startup_delay: %.0f events/s\n", events / std::max(0.001, total - 5.0));
  room.stop();
}

struct BenchRoom {
  kiv::test::TempDir dir;
  kiv::core::Settings settings;
  std::unique_ptr<kiv::core::Database> db;
  kiv::core::ChangeBell bell;
  std::unique_ptr<kiv::services::SyncClient> client;
};

void fifty_rooms(KivNode& central, int rooms, int rounds, int batch, bool enrolled) {
  std::vector<std::unique_ptr<BenchRoom>> all;
  for (int i = 0; i < rooms; ++i) {
    auto r = std::make_unique<BenchRoom>();
    r->settings.mode = kiv::core::AppMode::room;
    r->settings.data_dir = r->dir.path();
    kiv::core::PairingValues p;
    p.central_url = "http://127.0.0.1:" + std::to_string(central.port());
    p.sync_secret = KEY;
    r->settings.set_pairing(p);
    r->settings.ensure_ready();
    r->db = std::make_unique<kiv::core::Database>(r->settings.db_path());
    kiv::core::init_db(*r->db);
    r->client = std::make_unique<kiv::services::SyncClient>(r->settings, *r->db, r->bell);
    kiv::test::approve(central, r->settings.instance_id());
    all.push_back(std::move(r));
  }

  std::vector<double> latencies;
  int errors = 0, delivered = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> numbers;
    for (auto& r : all)
      kiv::test::queue_checkins(r->db->path(), r->settings.instance_id(), KEY, batch - 1, &numbers);
    if (enrolled) kiv::test::enrol(central, numbers);
    std::vector<double> lat(all.size());
    std::vector<kiv::services::PushResult> res(all.size());
    std::barrier start(static_cast<std::ptrdiff_t>(all.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < all.size(); ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        const auto t0 = Clock::now();
        try {
          res[i] = all[i]->client->push_once();
        } catch (const std::exception& e) {
          res[i].reason = e.what();
        }
        lat[i] = seconds_since(t0) * 1000;
      });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < all.size(); ++i) {
      latencies.push_back(lat[i]);
      if (!res[i].ok || res[i].pushed != batch) {
        ++errors;
        if (errors <= 3) std::fprintf(stderr, "push failed: %s (pushed %d)\n", res[i].reason.c_str(), res[i].pushed);
      }
      delivered += res[i].pushed;
    }
  }
  std::printf("rooms_at_once: %d rooms x %d rounds, %d events a push, students %s the central roster\n", rooms,
              rounds, batch, enrolled ? "on" : "NOT on");
  std::printf("rooms_errors: %d\n", errors);
  std::printf("rooms_events_delivered: %d\n", delivered);
  std::printf("rooms_push_p50: %.1f ms\n", percentile(latencies, 0.50));
  std::printf("rooms_push_p99: %.1f ms\n", percentile(latencies, 0.99));
  std::printf("rooms_push_max: %.1f ms\n", percentile(latencies, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 15000;
  const int rooms = argc > 2 ? std::atoi(argv[2]) : 50;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 4;
  const int batch = argc > 4 ? std::clamp(std::atoi(argv[4]), 1, kiv::services::BATCH_SIZE) : kiv::services::BATCH_SIZE;
  KivNode central = KivNode::central(KEY);
  catch_up(central, events);
  // "unknown": students the central server has never heard of, so that every
  // check-in makes a placeholder student there.
  const bool enrolled = !(argc > 5 && std::string(argv[5]) == "unknown");
  fifty_rooms(central, rooms, rounds, batch, enrolled);
  central.stop();
  return 0;
}

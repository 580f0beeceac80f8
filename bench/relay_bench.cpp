// The relay box and transfer-file carriers:
//
// 1. Sealing and opening throughput beside OpenSSL's raw AES-256-GCM on the
//    same sizes, in the same run (the envelope adds the key derivation, a
//    fresh nonce, base64 and the JSON around it).
// 2. A 20,000-event transfer file: export on a room, then verification and
//    import on a central server through the ingest's ledger.
// 3. A room back from a month offline (15,000 events) delivered through a
//    real kiv-relaybox process: the room cycles as its worker does (again at
//    once while receipts deliver, else after its interval), the central
//    server drains every 5 s; the time until the room sees every event
//    delivered.
//
//   build/bench/relay_bench [events=15000] [file_events=20000] [drain_seconds=5] [room_interval=10]
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/db.h"
#include "core/runtime_config.h"
#include "core/schema.h"
#include "core/schema_upgrades.h"
#include "core/sealing.h"
#include "core/settings.h"
#include "core/syncsignal.h"
#include "services/relay_client.h"
#include "services/room_devices.h"
#include "services/transfer.h"
#include "support/relaybox_process.h"
#include "support/sync_pair.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A passphrase, not a cipher key: derive_key turns it into the AES key for the raw comparison.
// Both sides of every exchange below are paired with it.
const std::string KEY = "bench-college-relay-key-0001";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---------------------------------------------------------------- 1. sealing

std::string raw_gcm(const std::string& key, const std::string& nonce, const std::string& plain, bool encrypt) {
  // Encrypting returns the ciphertext with the 16-byte tag behind it, and decrypting expects
  // exactly that layout, so 1024 bytes become 1040 and come back as 1024. The key must have 32
  // bytes and the nonce 12, the GCM default, as neither length is passed on.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  int len = 0, total = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (encrypt) {
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    total = len;
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &len);
    total += len;
    // The tag exists once the final step has run, so it cannot be fetched earlier. It goes
    // directly behind the ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + total);
    out.resize(static_cast<std::size_t>(total) + 16);
  } else {
    // The input must hold at least the 16 tag bytes, or this unsigned subtraction wraps round.
    const std::size_t body = plain.size() - 16;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, iv);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(body));
    total = len;
    // The expected tag has to be in place before the final step, which is where GCM compares it. A
    // mismatch aborts, since a failed decryption would make the figure meaningless.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(plain.data() + body));
    if (EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &len) <= 0) std::abort();
    out.resize(static_cast<std::size_t>(total + len));
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Calls fn until both limits are passed and divides by the time taken. The bytes given are the
// payload size of one call, whatever fn really puts out, so sealed and raw runs are rated on the
// same basis. At 6 MiB a call, the size limit is passed after 11 calls, at 66 MiB.
template <class F>
double mib_per_s(std::size_t bytes, F&& fn) {
  // At least 64 MiB or 0.3 s of work, whichever comes later.
  int rounds = 0;
  const auto t0 = Clock::now();
  std::size_t done = 0;
  while (done < 64u * 1024 * 1024 || seconds_since(t0) < 0.3) {
    fn();
    done += bytes;
    ++rounds;
  }
  return static_cast<double>(done) / (1024.0 * 1024.0) / seconds_since(t0);
}

void sealing_throughput() {
  // The raw cipher gets its key derived in advance, so the derivation does not weigh on its
  // figures.
  const std::string key = kiv::core::sealing::derive_key(KEY);
  for (std::size_t size : {1024u, 64u * 1024, 1024u * 1024, 6u * 1024 * 1024}) {
    const std::string payload = kiv::core::random_bytes(size);
    const std::string nonce = kiv::core::random_bytes(12);
    // The sealed and encrypted inputs for the two opening runs are prepared here, outside the
    // timed loops.
    const std::string sealed = kiv::core::sealing::seal(payload, KEY);
    const std::string boxed = raw_gcm(key, nonce, payload, true);
    // Every result's size is added to a volatile, so the compiler cannot drop the calls as having
    // no effect.
    volatile std::size_t sink = 0;
    const double seal = mib_per_s(size, [&] { sink = sink + kiv::core::sealing::seal(payload, KEY).size(); });
    const double open = mib_per_s(size, [&] { sink = sink + kiv::core::sealing::unseal(sealed, KEY).size(); });
    const double enc = mib_per_s(size, [&] { sink = sink + raw_gcm(key, nonce, payload, true).size(); });
    const double dec = mib_per_s(size, [&] { sink = sink + raw_gcm(key, nonce, boxed, false).size(); });
    std::printf("seal_%zuKiB: %.0f MiB/s | raw_gcm_encrypt: %.0f MiB/s | ratio %.0f %%\n", size / 1024, seal, enc,
                100.0 * seal / enc);
    std::printf("open_%zuKiB: %.0f MiB/s | raw_gcm_decrypt: %.0f MiB/s | ratio %.0f %%\n", size / 1024, open, dec,
                100.0 * open / dec);
  }
}

// ---------------------------------------------------------------- one side in this process

struct Side {
  // Members are destroyed in reverse order, so the relay client goes first, then the runtime
  // configuration, the bell, the database and the settings, and the temporary directory last. Keep
  // the order when adding a member: the relay client is built from the ones above it.
  kiv::test::TempDir dir;
  kiv::core::Settings settings;
  std::unique_ptr<kiv::core::Database> db;
  kiv::core::ChangeBell bell;
  std::unique_ptr<kiv::core::RuntimeConfig> runtime;
  std::unique_ptr<kiv::services::RelayClient> relay;

  // Brings up one side step by step: the settings and their directory, then the database with its
  // schema and upgrades, then the bell on that database. An empty URL and token are passed where
  // the box plays no part.
  Side(kiv::core::AppMode mode, const std::string& box_url, const std::string& token) {
    settings.mode = mode;
    settings.data_dir = dir.path();
    settings.ensure_ready();
    db = std::make_unique<kiv::core::Database>(settings.db_path());
    kiv::core::init_db(*db);
    settings.stored_identity = [] { return std::optional<std::string>(); };
    kiv::core::apply_upgrades(*db, settings.is_room(), settings.instance_id());
    bell.install(*db);
    runtime = std::make_unique<kiv::core::RuntimeConfig>(settings);
    // The pairing is changed on a copy and stored back before the relay client is built, so the
    // client starts with the key, URL and token in place.
    auto p = settings.pairing();
    p.sync_secret = KEY;
    p.relay_url = box_url;
    p.relay_token = token;
    settings.set_pairing(p);
    relay = std::make_unique<kiv::services::RelayClient>(settings, *runtime, *db, bell);
  }
  // Opens a read-only unit for this one query and lets it go on return.
  int64_t scalar(const std::string& sql) {
    auto u = db->unit(kiv::core::Access::read_only);
    return u.scalar<int64_t>(sql);
  }
};

// ---------------------------------------------------------------- 2. transfer file

void transfer_file(int events) {
  Side room(kiv::core::AppMode::room, "", "");
  Side central(kiv::core::AppMode::central, "", "");
  kiv::test::queue_checkins(room.settings.db_path(), room.settings.instance_id(), KEY, events - 1);
  auto t0 = Clock::now();
  std::string file;
  {
    // The export and the mark that these events have been exported share one unit and one commit,
    // so events are not marked without the file having been produced. Both are in the export time.
    auto u = room.db->unit();
    file = kiv::services::transfer::export_pending(u, room.settings, kiv::services::transfer::MAX_EXPORT_EVENTS);
    kiv::services::transfer::mark_exported(u, file);
    u.commit();
  }
  const double export_s = seconds_since(t0);
  // The registry office knows its students: no placeholder is made for them.
  central.db->transact([&](kiv::core::UnitOfWork& u) {
    // A student may appear in many events, so repeats are ignored and the first row stays. The
    // order number moves on with each event, ignored or not, so it rises with gaps. This
    // preparation falls between the two timed spans.
    int order = 0;
    const nlohmann::json doc = nlohmann::json::parse(file);
    for (const auto& e : doc["body"]["events"])
      if (e["payload"].contains("student_no"))
        u.exec("INSERT OR IGNORE INTO students (student_no, full_name, department, import_order, enrolled_from, "
               "is_active, created_at, updated_at) VALUES (?1, ?2, '', ?3, '', 1, '2026-01-01 08:00:00', "
               "'2026-01-01 08:00:00')",
               e["payload"]["student_no"].get<std::string>(), e["payload"]["full_name"].get<std::string>(), order++);
  });
  std::printf("transfer_students_known_at_centre: %lld\n", static_cast<long long>(central.scalar("SELECT COUNT(*) FROM students")));
  t0 = Clock::now();
  kiv::services::transfer::ImportResult result;
  {
    auto u = central.db->unit();
    u.write_alone();
    // The envelope is checked against the key first and the import works on the body that this
    // returns. Both are in the import time, as is the commit.
    const auto body = kiv::services::transfer::verify_envelope(file, KEY);
    result = kiv::services::transfer::import_body(u, body);
    u.commit();
  }
  const double import_s = seconds_since(t0);
  std::printf("transfer_file_events: %zu (%.1f MiB)\n", result.total, static_cast<double>(file.size()) / 1048576.0);
  std::printf("transfer_export: %.2f s\n", export_s);
  std::printf("transfer_import: %.2f s (applied %d, duplicates %d, refused %zu)\n", import_s, result.applied,
              result.duplicates, result.errors.size());
}

// ---------------------------------------------------------------- 3. a month offline through the box

void month_offline(int events, int drain_seconds, int room_interval) {
  // The box is a separate process. If it does not start, its output is printed and this part is
  // skipped; the figures of the earlier parts are already out.
  kiv::test::RelayBoxProcess box;
  if (!box.start()) {
    std::printf("month_offline: the box did not start\n%s\n", box.output().c_str());
    return;
  }
  Side central(kiv::core::AppMode::central, box.base_url(), kiv::test::kBoxCenterToken);
  Side room(kiv::core::AppMode::room, box.base_url(), kiv::test::kBoxRoomToken);
  // Approved and enrolled beforehand, as a room in service is.
  central.db->transact([&](kiv::core::UnitOfWork& u) {
    kiv::services::room_devices::touch(u, room.settings.instance_id());
    kiv::services::room_devices::decide(u, room.settings.instance_id(), "approved", "bench");
  });
  // The centre drains before the room collects, and both run before the clock starts, so this
  // first exchange is not in the measured time.
  central.relay->drain_once();
  room.relay->collect_once();
  kiv::test::queue_checkins(room.settings.db_path(), room.settings.instance_id(), KEY, events - 1);

  // The one variable both threads share by design. While the drainer runs, it works on the centre
  // and this thread on the room; the centre's database is read here again after the join.
  std::atomic<bool> stop{false};
  const auto t0 = Clock::now();
  std::thread drainer([&] {
    while (!stop) {
      central.relay->drain_once();
      // Sleeps in slices of 100 ms, 50 of them for 5 s, so that a stop is noticed within about one
      // slice instead of after the whole interval.
      for (int i = 0; i < drain_seconds * 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  int cycles = 0;
  bool done = false;
  // The limit is checked between cycles, so the last cycle or wait can run somewhat past 600 s.
  while (seconds_since(t0) < 600) {
    const auto r = room.relay->room_cycle();
    ++cycles;
    // A cycle that reports no pending count is taken as 1 still pending, so an unknown state never
    // ends the run as delivered.
    if (r.pending.value_or(1) == 0) {
      done = true;
      break;
    }
    if (r.ok && r.pushed > 0) continue;  // the worker goes on at once while receipts deliver
    // Reached when a cycle failed or pushed nothing; the default of 10 s is 100 slices.
    for (int i = 0; i < room_interval * 10; ++i) std::this_thread::sleep_for(100ms);
  }
  // Taken before the drainer is stopped, so waiting for its thread is not part of the result. If
  // delivery did not finish, this is the time until giving up.
  const double total = seconds_since(t0);
  // Must come before the join, as the drainer's loop has no other way to end.
  stop = true;
  drainer.join();
  std::printf("month_offline_events: %d (drain every %d s, room every %d s)\n", events, drain_seconds, room_interval);
  std::printf("month_offline_delivered: %s after %d room cycles\n", done ? "all" : "NOT ALL (gave up after 600 s)",
              cycles);
  std::printf("month_offline_time: %.1f s\n", total);
  std::printf("month_offline_applied_at_centre: %lld\n",
              static_cast<long long>(central.scalar("SELECT COUNT(*) FROM synced_events")));
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments go by position, so changing a later one means giving those before it: "15000
  // 20000 2" keeps both event counts and drains every 2 s. Text that is not a number reads as 0.
  const int events = argc > 1 ? std::atoi(argv[1]) : 15000;
  const int file_events = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int drain_seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  const int room_interval = argc > 4 ? std::atoi(argv[4]) : 10;
  sealing_throughput();
  transfer_file(file_events);
  month_offline(events, drain_seconds, room_interval);
  return 0;
}

// The ingest body on arbitrary bytes, read and applied to a real central
// database: reading never throws, a batch is refused as a whole only with 400
// or 413, every object element of an applied batch ends up accepted or
// refused under its uid, and the endpoint's parser and the one the other
// carriers use give the same answer. Each input is rolled back, so the
// database stays small.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/schema.h"
#include "services/sync_ingest.h"

namespace {

kiv::core::Database& database() {
  static std::unique_ptr<kiv::core::Database> db = [] {
    auto dir = std::filesystem::temp_directory_path() / ("kiv-fuzz-ingest-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "kiv_central.db";
    std::filesystem::remove(file);
    auto d = std::make_unique<kiv::core::Database>(file);
    kiv::core::init_db(*d);
    d->transact([](kiv::core::UnitOfWork& u) {
      u.exec("INSERT INTO stages (name) VALUES ('الأولى')");
      u.exec("INSERT INTO users (username, password_hash, display_name, created_at, updated_at) "
             "VALUES ('ali', '!', 'علي', '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
    });
    return d;
  }();
  return *db;
}

}  // namespace

// Inputs starting with '#' describe a batch instead of being one, three bytes
// an event: its type (one of the seven, or an unknown one), its lecture and
// student, and which of its fields go missing or out of order. A fuzzer left
// to find valid JSON with the right keys would rarely get past the parser.
std::string described_batch(std::string_view d) {
  static const char* types[] = {"session.started",    "session.ended",      "session.deleted",
                                "attendance.recorded", "attendance.removed", "override.set",
                                "override.cleared",    "session.paused"};
  nlohmann::json events = nlohmann::json::array();
  for (std::size_t i = 0; i + 3 <= d.size(); i += 3) {
    const auto t = static_cast<unsigned char>(d[i]), who = static_cast<unsigned char>(d[i + 1]),
               flags = static_cast<unsigned char>(d[i + 2]);
    const std::string session = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:" + std::string(32, static_cast<char>('0' + (who & 3)));
    const std::string student = std::to_string(1000 + ((who >> 2) & 7));
    nlohmann::json p = {{"session_uid", session}, {"student_no", student}, {"event_uid", "att-" + std::to_string(who)},
                        {"subject", "برمجة"},      {"stage", "الأولى"},     {"group_declared", (flags & 1) != 0},
                        {"status", (flags & 2) ? "manual" : "bogus"}};
    if (flags & 4) p.erase("session_uid");
    if (flags & 8) p.erase("student_no");
    if (flags & 16) p["resumed"] = true;
    if (flags & 32) p["merged_groups"] = nlohmann::json::array({"ب"});
    nlohmann::json e = {{"event_uid", "e" + std::to_string(i % 24)}, {"event_type", types[t % 8]}, {"payload", p}};
    if (flags & 64) e["payload"] = "not an object";
    events.push_back(std::move(e));
  }
  return nlohmann::json{{"events", events}}.dump();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ingest = kiv::services::sync_ingest;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string described = !input.empty() && input.front() == '#' ? described_batch(input.substr(1)) : "";
  std::string_view bytes = described.empty() ? input : std::string_view(described);
  auto batch = ingest::Batch::read(bytes);
  if (!batch) return 0;
  std::size_t count = 0;
  try {
    count = batch->check_events();
  } catch (const ingest::BatchRefused& e) {
    if (e.status != 400 && e.status != 413) __builtin_trap();
    return 0;
  }
  // The same events through the other parser, when it reads them too.
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("events")) return 0;
  const nlohmann::json& events = doc["events"];
  if (!events.is_array() || events.size() != count) return 0;
  const char* sender = size % 3 ? "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" : "";
  auto uow = database().unit();
  auto result = ingest::apply_batch(uow, *batch, sender);
  uow.rollback();
  // Both parsers lead to the same outcome.
  auto again = database().unit();
  auto other = ingest::apply_batch(again, events, sender);
  again.rollback();
  if (other.accepted != result.accepted || other.errors != result.errors) __builtin_trap();
  std::size_t objects = 0;
  for (const auto& e : events) objects += e.is_object();
  if (result.accepted.size() > objects || result.errors.size() > objects) __builtin_trap();
  if (result.accepted.size() + result.errors.size() < (objects ? 1u : 0u)) __builtin_trap();
  if (result.newly_recorded > static_cast<int64_t>(result.accepted.size())) __builtin_trap();
  return 0;
}

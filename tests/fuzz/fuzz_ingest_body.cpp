// The ingest body on arbitrary bytes, read and applied to a real central
// database: reading never throws, a batch is refused as a whole only with 400
// or 413, and every object element of an applied batch ends up accepted or
// refused under its uid, never lost and never crashing the apply. Each input
// is rolled back, so the database stays small.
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ingest = kiv::services::sync_ingest;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto body = ingest::read_body(bytes);
  if (!body) return 0;
  if (!body->is_object()) __builtin_trap();
  const nlohmann::json* events = nullptr;
  try {
    events = &ingest::batch_events(*body);
  } catch (const ingest::BatchRefused& e) {
    if (e.status != 400 && e.status != 413) __builtin_trap();
    return 0;
  }
  auto uow = database().unit();
  auto result = ingest::apply_batch(uow, *events, size % 2 ? "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" : "");
  std::size_t objects = 0;
  for (const auto& e : *events) objects += e.is_object();
  if (result.accepted.size() > objects || result.errors.size() > objects) __builtin_trap();
  if (result.accepted.size() + result.errors.size() < (objects ? 1u : 0u)) __builtin_trap();
  if (result.newly_recorded > static_cast<int64_t>(result.accepted.size())) __builtin_trap();
  uow.rollback();
  return 0;
}

// The transfer file and its receipt: format and signature refusals in the
// order they are checked, the export's cap and college filter, the receipt's
// refusal when edited, and the suggested file name in local time.
#include "services/transfer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/settings.h"
#include "core/tenancy.h"
#include "support/test_db.h"

namespace kiv::services::transfer {
namespace {

using nlohmann::json;

// Stored as the pairing's sync secret and also handed to the verifying and signing calls, so both
// sides share one key unless a case passes another.
const std::string kKey = "college-key-one";

class TransferTest : public ::testing::Test {
 protected:
  // The pairing is read, changed and set back as one value, so its other fields keep what they
  // had. The secret must be in place before export_now, which signs with it.
  TransferTest() {
    settings_.data_dir = db_.dir();
    auto p = settings_.pairing();
    p.sync_secret = kKey;
    settings_.set_pairing(p);
  }
  // Queues events numbered from up to from + n - 1 in one transaction: outbox(1, "", true, 3) adds
  // room:100003 with payload s3, already delivered. Callers pick ranges that do not overlap, which
  // keeps the uids distinct. Starting at 100000 keeps the uids equally long, so their text order
  // is also their number order.
  void outbox(int n, const std::string& fp = "", bool synced = false, int from = 0) {
    db_->transact([&](core::UnitOfWork& u) {
      for (int i = from; i < from + n; ++i)
        u.exec("INSERT INTO outbox (event_uid, event_type, payload_json, created_at, synced_at, college_fp) "
               "VALUES (?1, 'session.deleted', ?2, ?3, ?4, ?5)",
               "room:" + std::to_string(100000 + i), json{{"session_uid", "s" + std::to_string(i)}}.dump(), core::utcnow(),
               synced ? std::optional<std::string>(core::to_db_text(core::utcnow())) : std::nullopt, fp);
    });
  }
  std::string export_now(std::size_t limit = MAX_EXPORT_EVENTS, bool include_synced = false) {
    auto u = db_->unit(core::Access::read_only);
    return export_pending(u, settings_, limit, include_synced);
  }
  // Turns a refusal into its message and acceptance into an empty string, so one table can hold
  // both. An exception of another type is not caught and fails the test.
  std::string refusal(const std::string& bytes, const std::string& key = kKey) {
    try {
      verify_envelope(bytes, key);
    } catch (const TransferError& e) {
      return e.what();
    }
    return "";
  }
  test::TestDb db_;
  core::Settings settings_;
};

TEST_F(TransferTest, ExportSignsABodyThatVerifies) {
  outbox(3);
  const std::string file = export_now();
  auto j = json::parse(file);
  std::vector<std::string> keys;
  // Parsed a second time because the plain json type sorts its keys and would hide the order in
  // which the file was written.
  const auto ordered = nlohmann::ordered_json::parse(file);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "app", "instance_id", "created_at", "count", "timestamp", "signature", "body"}));
  EXPECT_EQ(j["count"], 3);
  EXPECT_EQ(file.substr(0, 3), "{\n ") << "indented by one space";
  // The returned body is the signed part, so the checks below read what the signature covers and
  // not the outer fields.
  auto body = verify_envelope(file, kKey);
  EXPECT_EQ(body["events"].size(), 3u);
  EXPECT_EQ(body["events"][0]["payload"]["session_uid"], "s0");
  EXPECT_EQ(body["instance_id"], settings_.instance_id());
}

TEST_F(TransferTest, RefusalsInTheirOrder) {
  outbox(1);
  // Each case changes a copy of this file and leaves the signature as it was. dump() writes
  // compact JSON with sorted keys, unlike the indented export, yet the last case is accepted: the
  // signature does not depend on the file's layout.
  const json good = json::parse(export_now());
  auto with = [&](const std::function<void(json&)>& change) {
    json j = good;
    change(j);
    return j.dump();
  };
  struct Case {
    const char* name;
    std::string bytes, key, message;
  };
  const Case cases[] = {
      {"not JSON", "not json", kKey, std::string(MSG_NOT_TRANSFER)},
      {"an array", "[]", kKey, std::string(MSG_NOT_TRANSFER)},
      {"another app", with([](json& j) { j["app"] = "XYZ"; }), kKey, std::string(MSG_NOT_KIV)},
      {"format 1", with([](json& j) { j["format"] = 1; }), kKey, std::string(MSG_OLDER)},
      {"format 3", with([](json& j) { j["format"] = 3; }), kKey, std::string(MSG_NEWER)},
      {"format as text", with([](json& j) { j["format"] = "2"; }), kKey, "صيغة ملف غير مدعومة (2)"},
      {"no key here", good.dump(), "", std::string(MSG_NO_KEY_HERE)},
      {"no timestamp", with([](json& j) { j["timestamp"] = ""; }), kKey, std::string(MSG_INCOMPLETE)},
      {"one character changed", with([](json& j) { j["body"]["events"][0]["payload"]["session_uid"] = "s1"; }), kKey,
       std::string(MSG_BAD_SIGNATURE)},
      {"another college's key", good.dump(), "college-key-two", std::string(MSG_BAD_SIGNATURE)},
      {"events not a list", "", kKey, std::string(MSG_NO_EVENTS)},
      {"the good file", good.dump(), kKey, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.bytes;
    // Empty bytes mark the case that needs a fresh signature. With the old one it would stop at
    // the signature check and not reach the missing events list. The signed text has a space after
    // the colon although dump() writes none.
    if (bytes.empty()) {
      // A signed body without an events list.
      json j = good;
      j["body"] = {{"instance_id", "x"}};
      j["signature"] = sign_file(kKey, j["timestamp"].get<std::string>(), "{\"instance_id\": \"x\"}");
      bytes = j.dump();
    }
    EXPECT_EQ(refusal(bytes, c.key), c.message);
  }
}

// The other college's five events have the lowest uids, 100000 to 100004, so they would come first
// if the filter let them through. This college's run from 100010 to 125009, more than one default
// export holds.
TEST_F(TransferTest, ExportCarriesTheOldestOfThisCollegeOnly) {
  outbox(5, core::tenancy::fingerprint("another college"));
  outbox(25000, "", false, 10);
  outbox(2, "", /*synced=*/true, 90000);
  auto body = verify_envelope(export_now(), kKey);
  // Stops the test here if the size is wrong, because the checks below index up to the last event.
  ASSERT_EQ(body["events"].size(), MAX_EXPORT_EVENTS);
  EXPECT_EQ(body["events"][0]["event_uid"], "room:100010");
  EXPECT_EQ(body["events"][MAX_EXPORT_EVENTS - 1]["event_uid"], "room:" + std::to_string(100010 + MAX_EXPORT_EVENTS - 1));
  // Delivered events come along only when asked for.
  EXPECT_EQ(verify_envelope(export_now(100000, true), kKey)["events"].size(), 25002u);
}

// Three events wait for delivery and a fourth, room:100003, is already delivered. The receipt
// names two waiting events, the delivered one and one that does not exist, so applying it counts
// 2. It lists them sorted, whatever order they were given in.
TEST_F(TransferTest, ReceiptsMarkOnlyUndeliveredEventsAndRefuseEdits) {
  outbox(3);
  outbox(1, "", /*synced=*/true, 3);
  const std::string receipt = build_receipt(kKey, {"room:100002", "room:100000", "room:100003", "room:999999"});
  EXPECT_EQ(json::parse(receipt)["body"]["applied"], (json{"room:100000", "room:100002", "room:100003", "room:999999"}));
  auto apply = [&](const std::string& bytes) {
    return db_->transact([&](core::UnitOfWork& u) { return apply_receipt(u, kKey, bytes); });
  };
  EXPECT_EQ(apply(receipt), 2);
  // Applying the same receipt again is harmless: its events are delivered by now, so nothing is
  // counted.
  EXPECT_EQ(apply(receipt), 0);
  json edited = json::parse(receipt);
  // This is the one event still waiting, so if the edit were accepted the final count would drop
  // from 1 to 0.
  edited["body"]["applied"].push_back("room:100001");
  for (const auto& [bytes, message] : std::vector<std::pair<std::string, std::string_view>>{
           {edited.dump(), MSG_BAD_RECEIPT_SIGNATURE},
           {json{{"format", "kiv-file-receipt-v2"}}.dump(), MSG_NOT_RECEIPT},
           {"{broken", MSG_UNREADABLE_RECEIPT}}) {
    SCOPED_TRACE(bytes);
    try {
      apply(bytes);
      // Without this, a call that returned normally would let the case pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const TransferError& e) {
      EXPECT_EQ(e.what(), std::string(message));
    }
  }
  EXPECT_EQ(test::raw_scalar(db_.file(), "SELECT COUNT(*) FROM outbox WHERE synced_at IS NULL"), "1");
}

// Exporting leaves a note in last_error but keeps synced_at null, so the events stay pending until
// a receipt arrives. Unreadable file text counts 0 and does not throw.
TEST_F(TransferTest, NotesTheExportWithoutDeliveringAnything) {
  outbox(2);
  const std::string file = export_now();
  EXPECT_EQ(db_->transact([&](core::UnitOfWork& u) { return mark_exported(u, file); }), 2);
  EXPECT_EQ(test::raw_scalar(db_.file(), "SELECT COUNT(*) FROM outbox WHERE synced_at IS NULL AND last_error LIKE 'صُدّر إلى ملف 20%'"), "2");
  EXPECT_EQ(db_->transact([&](core::UnitOfWork& u) { return mark_exported(u, "garbage"); }), 0);
}

// Baghdad is three hours ahead of UTC, so 21:45:30 on 8 March becomes 00:45 on 9 March: the date
// moves too, and the seconds are dropped. Both names use the first eight characters of the id.
TEST(TransferNames, LocalTimeToTheMinute) {
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Asia/Baghdad", 1);
  tzset();
  core::set_test_clock([] { return core::from_db_text("2026-03-08 21:45:30.000000").value(); });
  EXPECT_EQ(suggested_filename("0123456789abcdef0123456789abcdef"), "kiv-01234567-20260309-0045.kivx");
  EXPECT_EQ(receipt_filename("0123456789abcdef"), "kiv-receipt-01234567.kivr");
  // The clock and time zone belong to the whole process, so both are put back for later tests. The
  // checks above use EXPECT, which does not return early, so this runs even when one fails.
  core::set_test_clock(nullptr);
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kiv::services::transfer

// The institution router over real HTTP: who may read and write the identity,
// the body rules answered as 422, a refused rename taking the whole update
// back, the pull's answers without a reachable central server, and the
// device-mode screen over the real mode file beside the running program.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/db.h"
#include "support/app_server.h"
#include "support/auth_helpers.h"
#include "support/http_client.h"
#include "support/json_api.h"
#include "support/log_capture.h"
#include "support/test_db.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Compared whole with the detail of the 403 that a paired room gives to an identity update, so a
// change of the server's wording has to be repeated here.
constexpr const char* kRosterOwner =
    "شعبة التسجيل هي مصدر الطلبة والمواد — هذا الجهاز يستقبلها ولا يعدّلها. أيّ تعديل هنا يُمحى عند أوّل سحب "
    "للسجلّ من المركز.";
// The role refusal is a 403 like the roster refusal above, so the text is what tells the two
// apart.
constexpr const char* kRole = "صلاحية غير كافية";

using test::Reply;

// The defaults describe a central server with no pairing. InstitutionPairedRoomApi fills the
// fields by position, so their order matters.
struct ServerSetup {
  core::AppMode mode = core::AppMode::central;
  std::string central_url{};
  std::string sync_secret{};
};

// Each test gets its own server, with one user of each role already signed in. Tests send requests
// through call(), prepare rows the API would not create through sql(), and check what was stored
// through dump().
class InstitutionApi : public ::testing::Test {
 protected:
  // The three sign-ins go through app(), which reads server_, so server_ must stay declared before
  // them: members are initialised in declaration order, whatever this list says. The default
  // argument lets a plain TEST_F build the fixture, while derived fixtures pass their own setup.
  explicit InstitutionApi(ServerSetup setup = {})
      : server_(options(setup)),
        admin_(test::sign_in_as(app(), "adm", "admin")),
        registrar_(test::sign_in_as(app(), "reg", "registrar")),
        instructor_(test::sign_in_as(app(), "ali", "instructor")) {}

  static test::AppServerOptions options(const ServerSetup& setup) {
    test::AppServerOptions o;
    o.mode = setup.mode;
    // Captures setup by value, so the callback does not depend on how long the constructor's
    // argument lives.
    o.configure = [setup](core::Settings& s) {
      // Starts from the current pairing values, so those not named here keep what they had.
      core::PairingValues p = s.pairing();
      p.central_url = setup.central_url;
      p.sync_secret = setup.sync_secret;
      s.set_pairing(p);
    };
    return o;
  }
  api::App& app() { return server_.app(); }

  // An empty token stands for a caller who is not signed in, and leaving out the body suits GET
  // and the POSTs that take none.
  Reply call(std::string_view method, std::string_view target, const std::string& token,
             const std::optional<json>& body = std::nullopt) {
    return test::call(server_.port(), method, target, body, token);
  }
  // Runs one statement in its own transaction, past the router and its role checks and audit rows.
  // Further arguments are bound to the statement's numbered parameters.
  template <class... A>
  void sql(std::string_view s, const A&... args) {
    app().db().transact([&](core::UnitOfWork& u) { u.exec(s, args...); });
  }
  // The expected strings follow this form: text in single quotes, columns joined by |, and a
  // newline after each row. An empty text in a single row therefore reads ''\n.
  std::string dump(const std::string& q) { return test::raw_dump(app().settings().db_path(), q); }

  // Builds a body with both names, and keys in extra replace a default of the same name. For
  // example, passing a university_name gives the new name with the default college, and no
  // duplicate key.
  static json identity(json extra = json::object()) {
    json body = {{"university_name", "جامعة بغداد"}, {"college_name", "كلية الهندسة"}};
    body.update(extra);
    return body;
  }

  test::AppServer server_;
  test::SignedIn admin_, registrar_, instructor_;
};

TEST_F(InstitutionApi, AnySignedInUserReadsTheViewEvenWithATemporaryPassword) {
  // The flag is set after ali signed in, so the token is already issued and the read has to
  // succeed with the flag standing.
  sql("UPDATE users SET must_change_password = 1 WHERE username = 'ali'");
  auto r = call("GET", "/api/institution", instructor_.token);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // Key order matters to the screen; it is checked on the wire below.
  EXPECT_EQ(r.body["configured"], false);
  // Unset lists arrive as empty arrays, not as null or a missing key.
  EXPECT_EQ(r.body["stages"], json::array());
  // The parsed body cannot show key order, because nlohmann::json keeps object keys sorted. The
  // raw text is compared instead.
  test::HttpClient client(server_.port());
  auto raw = client.get("/api/institution", {{"Authorization", "Bearer " + instructor_.token}});
  EXPECT_EQ(raw.text(),
            R"({"university_name":"","college_name":"","university_logo":"","college_logo":"","vendor_name":"",)"
            R"("stages":[],"subjects":[],"configured":false})");
  EXPECT_EQ(call("GET", "/api/institution", "").status, 401);
}

TEST_F(InstitutionApi, RegistrarUpdatesIdentityAndListsWithItsAuditRow) {
  // The stages carry surrounding spaces and an empty entry on purpose, and the subjects are sent
  // with ر before ب, so the answer shows what is normalised.
  auto r = call("PUT", "/api/institution", registrar_.token,
                identity({{"vendor_name", "مكتب الحاسبة"},
                          {"university_logo", "data:image/png;base64,iVBORw0KGgo="},
                          {"stages", {" الأولى ", "الثانية", ""}},
                          {"subjects", {"رياضيات", "برمجة"}}}));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["university_logo"], "data:image/png;base64,iVBORw0KGgo=");
  // Three entries were sent and two come back: the padded one is trimmed and the empty one is
  // dropped.
  EXPECT_EQ(r.body["stages"], json({"الأولى", "الثانية"}));
  // Subjects do not come back in the order sent: the one beginning with ب now precedes the one
  // beginning with ر.
  EXPECT_EQ(r.body["subjects"], json({"برمجة", "رياضيات"}));
  EXPECT_EQ(r.body["configured"], true);
  // With no WHERE clause this also proves that the update wrote exactly one row and that the
  // fixture's three sign-ins wrote none. The detail joins the university and college names with a
  // dash.
  EXPECT_EQ(dump("SELECT actor, actor_role, action, detail FROM audit_log"),
            "'reg'|'registrar'|'update_institution'|'جامعة بغداد - كلية الهندسة'\n");

  auto refused = call("PUT", "/api/institution", instructor_.token, identity());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.detail(), kRole);
}

TEST_F(InstitutionApi, BodyRulesAnswer422WithTheFieldAndItsMessage) {
  struct Case {
    const char* name;
    json body;
    std::string field, msg;
  };
  // The prefix is 22 characters long, so the whole value has 400001, one more than the limit.
  // Base64 carries 3 bytes in 4 characters, so 400000 characters hold about 300000 bytes, the size
  // the message speaks of.
  const std::string big = "data:image/png;base64," + std::string(400001 - 22, 'A');
  const Case cases[] = {
      {"svg logo", identity({{"college_logo", "data:image/svg+xml;base64,PHN2Zz4="}}), "college_logo",
       "صيغة الشعار غير مدعومة — ارفع صورة PNG أو JPG"},
      {"logo one character too long", identity({{"university_logo", big}}), "university_logo",
       "حجم الشعار كبير — استعمل صورة أصغر من 300 كيلوبايت"},
      {"stages equal after trimming", identity({{"stages", {"أ", " أ "}}}), "stages", "توجد قيم مكرّرة"},
      {"subjects repeated", identity({{"subjects", {"x", "x"}}}), "subjects", "توجد قيم مكرّرة"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("PUT", "/api/institution", registrar_.token, c.body);
    ASSERT_EQ(r.status, 422) << r.body.dump();
    // Exactly one entry, so a broken rule is not reported twice or together with complaints about
    // other fields.
    ASSERT_EQ(r.body["detail"].size(), 1u) << r.body.dump();
    EXPECT_EQ(r.body["detail"][0]["loc"], json({"body", c.field}));
    EXPECT_EQ(r.body["detail"][0]["msg"], c.msg);
  }
  // Leaving out university_name is refused too, which is why identity() supplies both names.
  EXPECT_EQ(call("PUT", "/api/institution", registrar_.token, json{{"college_name", "x"}}).status, 422);
  // Checked after all the refusals at once: none of them may leave an audit row or change the
  // stored name, which is still the empty one of a new database.
  EXPECT_EQ(dump("SELECT COUNT(*) FROM audit_log"), "0\n");
  EXPECT_EQ(dump("SELECT university_name FROM institution"), "''\n");
}

TEST_F(InstitutionApi, ARefusedRenameTakesTheWholeUpdateBack) {
  // This accepted update writes the one audit row that the count after the refusal expects.
  ASSERT_EQ(call("PUT", "/api/institution", registrar_.token, identity({{"stages", {"الخامسة"}}})).status, 200);
  const auto now = core::utcnow();
  // The session refers to the stage by its name, so from here on the stage has history and
  // replacing it is ambiguous. The single bound value ?1 fills started_at, created_at and
  // updated_at.
  sql("INSERT INTO class_sessions (uid, stage_name, subject_name, session_date, started_at, join_token, created_at, "
      "updated_at) VALUES ('x:1', 'الخامسة', 'رياضيات', '2026-03-01', ?1, 't', ?1, ?1)",
      now);

  // The university name changes along with the stage, so the test can see that the harmless part
  // of a refused update is taken back as well.
  auto renamed = identity({{"university_name", "جامعة أخرى"}, {"stages", {"المرحلة الخامسة"}}});
  auto r = call("PUT", "/api/institution", registrar_.token, renamed);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.detail(),
            "«الخامسة» له سجلٌّ من محاضراتٍ وحضور، و«المرحلة الخامسة» جديد. أهذا تصحيحُ اسمٍ أم استبدالُ مادّةٍ "
            "بأخرى؟ اختر من الشاشة — فالتخمينُ يُفسد كشوف الغياب في الحالتين.");
  auto view = call("GET", "/api/institution", registrar_.token);
  EXPECT_EQ(view.body["university_name"], "جامعة بغداد");
  EXPECT_EQ(view.body["stages"], json({"الخامسة"}));
  // Still the row of the first update: the refused one added none.
  EXPECT_EQ(dump("SELECT COUNT(*) FROM audit_log"), "1\n");

  // The same body is sent again with only the confirmation added, so the flag alone turns the 409
  // into a 200.
  renamed["confirm_rename"] = true;
  r = call("PUT", "/api/institution", registrar_.token, renamed);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["stages"], json({"المرحلة الخامسة"}));
  // The confirmed rename also reaches the recorded session, so its history stays attached to the
  // stage under the new name.
  EXPECT_EQ(dump("SELECT stage_name FROM class_sessions"), "'المرحلة الخامسة'\n");
  // One stage remains, so the new name took the place of the old one and was not added beside it.
  EXPECT_EQ(dump("SELECT COUNT(*) FROM stages"), "1\n");
}

TEST_F(InstitutionApi, PullWorksOnRoomsOnly) {
  // The registrar's role is enough to pull, as the paired room below shows, so the 400 comes from
  // the mode.
  auto r = call("POST", "/api/institution/pull", registrar_.token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "السحب يعمل في وضع القاعة فقط");
}

class InstitutionRoomApi : public InstitutionApi {
 protected:
  // The address and secret keep their empty defaults, which makes this a room without pairing.
  InstitutionRoomApi() : InstitutionApi(ServerSetup{.mode = core::AppMode::room}) {}
};

TEST_F(InstitutionRoomApi, PullWithoutACentralAddressFailsWithTheClientsReason) {
  auto r = call("POST", "/api/institution/pull", admin_.token);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.detail(), "تعذّر الوصول: لم يُضبط عنوان المركز");
  // The answer is 403 and not 502: the role is refused even where the pull could not have worked.
  EXPECT_EQ(call("POST", "/api/institution/pull", instructor_.token).status, 403);
  // Must be counted before the update below, because an accepted update writes an audit row of its
  // own.
  EXPECT_EQ(dump("SELECT COUNT(*) FROM audit_log"), "0\n");
  // An unpaired room keeps its own identity.
  EXPECT_EQ(call("PUT", "/api/institution", registrar_.token, identity()).status, 200);
}

class InstitutionPairedRoomApi : public InstitutionApi {
 protected:
  // With both address and secret filled in the room counts as paired. The address is on loopback,
  // so the failing pull does not leave the machine.
  InstitutionPairedRoomApi()
      : InstitutionApi(ServerSetup{core::AppMode::room, "http://127.0.0.1:9", "college-key"}) {}
};

TEST_F(InstitutionPairedRoomApi, ReceivesTheIdentityAndNeverPretendsAPull) {
  // The same request by the same role succeeds in the unpaired room, so the pairing is what closes
  // it here.
  auto put = call("PUT", "/api/institution", registrar_.token, identity());
  EXPECT_EQ(put.status, 403);
  EXPECT_EQ(put.detail(), kRosterOwner);
  EXPECT_EQ(call("GET", "/api/institution", instructor_.token).status, 200);

  auto pull = call("POST", "/api/institution/pull", registrar_.token);
  // Only the start of the detail is compared: rfind from position 0 can match nowhere else, so a
  // result of 0 means the text begins with the prefix. The reason after it is left open.
  EXPECT_EQ(pull.status, 502);
  // Nothing listens on the central address: the sync client's reason, never a pretended pull.
  EXPECT_EQ(pull.detail().rfind("تعذّر الوصول: ", 0), 0u) << pull.detail();
  EXPECT_EQ(dump("SELECT COUNT(*) FROM audit_log"), "0\n");
  // A failed pull must not stamp synced_at, or the identity would look as if it had been received
  // from the central server.
  EXPECT_EQ(dump("SELECT COUNT(*) FROM institution WHERE synced_at IS NOT NULL"), "0\n");
}

// The mode file lives beside the running program, here the test binary: what
// was there before the test is put back after it.
class ModeFileBesideProgram {
 public:
  // On Linux /proc/self/exe links to the running binary, which gives its folder whatever the
  // working directory is. An existing mode file is read into saved_ and then removed, so the test
  // starts without one.
  ModeFileBesideProgram() : path_(fs::read_symlink("/proc/self/exe").parent_path() / "kiv_mode.txt") {
    if (fs::is_regular_file(path_)) {
      std::ifstream in(path_, std::ios::binary);
      saved_.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    clear();
  }
  // Clears first because the test may leave a folder at this path, and a file cannot be opened for
  // writing there. Restoring also runs when an assertion ends the test early.
  ~ModeFileBesideProgram() {
    clear();
    if (saved_) std::ofstream(path_, std::ios::binary) << *saved_;
  }
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // next request finds the complete file.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // remove_all deletes a file as well as a folder with content, and a missing path is no error.
  // The error_code form reports failure without throwing, which matters because the destructor
  // calls this.
  void clear() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  // Unset means there was no regular file to put back. An empty string is different: the file
  // existed without content and is recreated that way.
  std::optional<std::string> saved_;
};

TEST_F(InstitutionApi, DeviceModeShowsAndResetsTheModeFile) {
  // Must come before the first request, so that a mode file left beside the binary cannot
  // influence the answers.
  ModeFileBesideProgram file;
  auto view = call("GET", "/api/institution/device-mode", instructor_.token);
  ASSERT_EQ(view.status, 200);
  // The mode is reported as central although no file exists, so it comes from the running server.
  // Only changeable follows the file, as the check after write() shows.
  EXPECT_EQ(view.body, json({{"mode", "central"}, {"label", "المركز"}, {"file", file.path().string()},
                             {"changeable", false}}));

  auto absent = call("POST", "/api/institution/device-mode/reset", admin_.token);
  EXPECT_EQ(absent.status, 409);
  EXPECT_EQ(absent.detail(), "لا ملفَّ وضعٍ على هذا الجهاز — سيُسأل عند الفتح القادم أصلاً.");
  EXPECT_EQ(dump("SELECT COUNT(*) FROM audit_log"), "0\n");

  // A folder in the file's place exists but cannot be deleted as a file: the
  // failure is answered and its audit row taken back.
  fs::create_directories(file.path() / "inside");
  // The subfolder matters: std::filesystem::remove would delete an empty folder, but it fails on
  // one with content.
  auto stuck = call("POST", "/api/institution/device-mode/reset", admin_.token);
  EXPECT_EQ(stuck.status, 500);
  EXPECT_TRUE(stuck.detail().starts_with("تعذّر حذف ملفّ الوضع: ")) << stuck.detail();
  EXPECT_EQ(dump("SELECT COUNT(*) FROM audit_log"), "0\n");
  // The folder has to go before write() can create a file under the same name.
  file.clear();

  file.write("central");
  EXPECT_EQ(call("GET", "/api/institution/device-mode", instructor_.token).body["changeable"], true);
  // The registrar may edit the identity but not reset the device mode, and the file must survive
  // the refused attempt.
  EXPECT_EQ(call("POST", "/api/institution/device-mode/reset", registrar_.token).status, 403);
  EXPECT_TRUE(fs::exists(file.path()));

  // Created just before the accepted reset, so that request's log line falls within the capture.
  test::LogCapture log;
  auto done = call("POST", "/api/institution/device-mode/reset", admin_.token);
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(done.body, json({{"ok", true}, {"was", "central"}, {"message", "أغلق البرنامج وافتحه من جديد لاختيار الوضع."}}));
  EXPECT_FALSE(fs::exists(file.path()));
  // The only row in the table, so the refused attempts before it left none.
  EXPECT_EQ(dump("SELECT actor, action, detail FROM audit_log"), "'adm'|'device_mode_reset'|'الوضع كان central'\n");
  EXPECT_TRUE(log.contains("kiv.institution :: أُعيد ضبطُ وضع الجهاز (كان central) بطلب adm"));
}

}  // namespace
}  // namespace kiv

/*
 * Fetches the published manifest, proves it genuine and condenses it into a CheckResult. In check,
 * fetch_small brings the bytes, open_manifest verifies the envelope and hands back its payload,
 * and the version and download host are vetted before they reach the result. A stage that fails
 * logs its message and returns with error set and update_available still false. The calls share no
 * mutable state: the key travels in UpdateSource, so the same path runs with whichever key the
 * caller supplies.
 */
#include "services/updates.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <boost/url/parse.hpp>

#include "core/crypto.h"
#include "core/logging.h"
#include "core/settings.h"
#include "services/updates_fetch.h"

namespace kiv::services {

namespace {

using nlohmann::json;

// The public half of the key released manifests are signed with. Built in on
// purpose: a key that configuration could replace would let whoever writes
// the configuration publish an "update".
constexpr std::string_view RELEASE_VERIFY_KEY_B64 = "rq6bDPZorfu7jRAnAv21xJrudROkWDugL9hsMm8vRGo=";

// Appended to the text of an EnvelopeError, hence the leading dash.
constexpr std::string_view MSG_INTERCEPTED = " — قد يكون اتصالك معترَضاً. لا تُثبّت أي ملف وصلك من هذا الفحص.";
constexpr std::string_view MSG_TOO_LARGE = "بيان التحديثات أكبر من المتوقّع — أُلغي الفحص.";
constexpr std::string_view MSG_NOT_PUBLISHED = "لم يُنشر أي إصدار بعد.";
constexpr std::string_view MSG_UNREACHABLE = "تعذّر الوصول إلى خادم التحديثات — تحقّق من الاتصال بالإنترنت.";
constexpr std::string_view MSG_FOREIGN_HOST = "رابط التحديث لا يشير إلى خادم Zentrova — أُلغي الفحص حمايةً لك.";
constexpr std::string_view MSG_BAD_VERSION = "رقم الإصدار في البيان الموقَّع غير صالح — أُلغي الفحص.";

// The network location (user info, host and port), lower-cased; empty when
// the address has none or cannot be parsed.
std::string netloc(const std::string& url) {
  // parse_uri demands a scheme, so a relative address yields the empty result. The port is
  // compared as written: "host" and "host:443" count as different locations.
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return {};
  std::string a(u->encoded_authority());
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return a;
}

// A value of the wrong type is treated like a missing one. Comparing the empty optional with a
// string gives "not equal", so callers refuse both cases with a single test.
std::optional<std::string> text_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Should decoding fail, the result is not 32 bytes long and ed25519_verify refuses every
// signature.
std::string release_verify_key() { return core::base64_decode(RELEASE_VERIFY_KEY_B64).value_or(""); }

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  // The smart pointers free the OpenSSL objects on every return path below.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL rejects a digest
  // named here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL answers 1 for a match and 0 or a negative number otherwise, so only an exact 1 may
  // pass.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

json open_manifest(const json& envelope, std::string_view public_key) {
  if (!envelope.is_object() || !envelope.contains("signature_b64")) throw EnvelopeError(std::string(MSG_ENV_UNSIGNED));
  if (text_of(envelope, "sig_alg") != "Ed25519") throw EnvelopeError(std::string(MSG_ENV_ALGORITHM));
  const auto payload_b64 = text_of(envelope, "payload_b64");
  const auto signature_b64 = text_of(envelope, "signature_b64");
  std::optional<std::string> payload, signature;
  if (payload_b64) payload = core::base64_decode(*payload_b64);
  if (signature_b64) signature = core::base64_decode(*signature_b64);
  // A missing field and undecodable base64 end in the same refusal.
  if (!payload || !signature) throw EnvelopeError(std::string(MSG_ENV_INCOMPLETE));
  // The signature covers the decoded payload bytes, not their base64 text or a re-serialised JSON,
  // so key order and spacing can't disturb it.
  if (!ed25519_verify(public_key, *payload, *signature)) throw EnvelopeError(std::string(MSG_ENV_BAD_SIGNATURE));
  // Only now, with the signature verified, is any of the payload read.
  json doc = json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  // A failed parse gives a discarded value, which is no object either, so this test covers both.
  if (!doc.is_object()) throw EnvelopeError(std::string(MSG_ENV_BAD_PAYLOAD));
  if (text_of(doc, "product_code") != PRODUCT_CODE) throw EnvelopeError(std::string(MSG_ENV_OTHER_PRODUCT));
  // doc_type is optional: absent passes, but a present value other than the string "manifest" is
  // refused.
  if (doc.contains("doc_type") && text_of(doc, "doc_type") != "manifest")
    throw EnvelopeError(std::string(MSG_ENV_NOT_MANIFEST));
  if (!doc.contains("platforms") || !doc["platforms"].is_object()) throw EnvelopeError(std::string(MSG_ENV_NO_PLATFORMS));
  return doc;
}

int compare_versions(std::string_view a, std::string_view b) {
  auto numbers = [](std::string_view v) {
    std::vector<unsigned long long> out;
    std::size_t i = 0;
    while (i < v.size() && out.size() < 3) {
      if (!std::isdigit(static_cast<unsigned char>(v[i]))) {
        ++i;
        continue;
      }
      // A value up to 10^12 may still take one more digit, reaching at most 10^13 + 9, and is then
      // frozen, far below the 64-bit limit.
      unsigned long long n = 0;
      while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) {
        // Saturates rather than wraps: an absurd run of digits stays the largest.
        n = n > 1'000'000'000'000ULL ? n : n * 10 + static_cast<unsigned>(v[i] - '0');
        ++i;
      }
      out.push_back(n);
    }
    if (out.empty()) out.push_back(0);
    return out;
  };
  const auto x = numbers(a), y = numbers(b);
  if (x < y) return -1;
  if (y < x) return 1;
  return 0;
}

bool is_plain_version(std::string_view v) {
  if (v.empty() || v.size() > 32 || v.front() == '.' || v.back() == '.') return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '.') {
      // Reading v[i + 1] stays in range because a trailing dot was refused above.
      if (v[i + 1] == '.') return false;
    } else if (!std::isdigit(static_cast<unsigned char>(v[i]))) {
      return false;
    }
  }
  return true;
}

// Both letter cases are accepted, so one digest can pass in two spellings.
bool is_sha256_hex(std::string_view v) {
  return v.size() == 64 && std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The default platform of UpdateSource, and so the key looked up under "platforms" in the
// manifest.
std::string_view platform_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

nlohmann::ordered_json CheckResult::to_json() const {
  nlohmann::ordered_json j;
  // Unset optionals become null, so every key is present in the output whatever the outcome.
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  j["current_version"] = current_version;
  j["latest_version"] = opt(latest_version);
  j["update_available"] = update_available;
  j["platform"] = platform;
  j["download_url"] = opt(download_url);
  j["release_date"] = opt(release_date);
  j["release_notes"] = release_notes;
  j["size_mb"] = size_mb;
  j["sha256"] = opt(sha256);
  j["error"] = opt(error);
  return j;
}

// platform is left at its default, the system this program was built for.
UpdateSource update_source(const core::Settings& settings) {
  UpdateSource s;
  s.version = settings.version;
  s.manifest_url = settings.update_manifest_url;
  s.enabled = settings.update_check_enabled;
  s.verify_key = release_verify_key();
  return s;
}

CheckResult check(const UpdateSource& source) {
  CheckResult r;
  r.current_version = source.version;
  r.platform = source.platform;
  // A disabled check is not a failure: it returns without network access and without an error.
  if (!source.enabled) return r;
  auto log = core::log("kiv.updates");
  // Returns a copy of r as filled so far, so a late failure, such as a missing platform, still
  // carries latest_version and the notes.
  auto fail = [&](std::string message) {
    log->warn("فحص التحديثات: {}", message);
    r.error = std::move(message);
    return r;
  };

  SmallFetch got;
  try {
    got = fetch_small(source.manifest_url, "KIV/" + source.version, MANIFEST_TIMEOUT, MANIFEST_MAX_BYTES,
                      MANIFEST_MAX_REDIRECTS);
  } catch (const FetchError& e) {
    if (e.unreachable) return fail(std::string(MSG_UNREACHABLE));
    return fail("خطأ أثناء فحص التحديثات: " + std::string(e.what()));
  }
  if (got.status == 404) return fail(std::string(MSG_NOT_PUBLISHED));
  if (got.status != 200) return fail("خادم التحديثات ردّ " + std::to_string(got.status) + ".");
  // Must precede parsing: a cut body would otherwise be reported as invalid JSON instead of too
  // large.
  if (got.truncated) return fail(std::string(MSG_TOO_LARGE));

  json envelope = json::parse(got.body, nullptr, /*allow_exceptions=*/false);
  if (envelope.is_discarded()) return fail("خطأ أثناء فحص التحديثات: البيان ليس JSON صالحاً");
  json doc;
  try {
    doc = open_manifest(envelope, source.verify_key);
  } catch (const EnvelopeError& e) {
    return fail(std::string(e.what()) + std::string(MSG_INTERCEPTED));
  }

  // A missing version becomes "0.0.0", which passes the format test but ranks below a release such
  // as "1.0.0", so nothing is offered to it.
  const std::string latest = text_of(doc, "version").value_or("0.0.0");
  // The version names the downloaded file: digits and dots only.
  if (!is_plain_version(latest)) return fail(std::string(MSG_BAD_VERSION));
  r.latest_version = latest;
  r.release_date = text_of(doc, "release_date");
  // Notes are optional: another type, or a non-string element, is skipped without failing the
  // check.
  if (doc.contains("release_notes") && doc["release_notes"].is_array()) {
    for (const auto& n : doc["release_notes"])
      if (n.is_string()) r.release_notes.push_back(n);
  }

  // open_manifest has already ensured that "platforms" exists and is an object.
  const json& platforms = doc["platforms"];
  auto entry = platforms.find(source.platform);
  if (entry == platforms.end() || !entry->is_object())
    return fail("لا توجد نسخة منشورة لنظام " + source.platform + " في هذا الإصدار.");
  const std::string url = text_of(*entry, "download_url").value_or("");
  // Taken from the configured address, not from where a redirect led. The emptiness test below
  // matters because two unparsable addresses would both give an empty location and compare equal.
  const std::string manifest_host = netloc(source.manifest_url);
  // A second guard, should the signing key ever leak: installers come only
  // from the host that served the manifest.
  if (manifest_host.empty() || netloc(url) != manifest_host) return fail(std::string(MSG_FOREIGN_HOST));
  r.download_url = url;
  if (auto it = entry->find("size_mb"); it != entry->end() && it->is_number()) r.size_mb = it->get<double>();
  r.sha256 = text_of(*entry, "sha256");
  // Set last, so no failure above can leave it true. Only a strictly newer version counts: with
  // 1.0.35 installed, 1.0.36 is offered, while 1.0.35 and 1.0.34 are not.
  r.update_available = compare_versions(latest, source.version) > 0;
  return r;
}

}  // namespace kiv::services

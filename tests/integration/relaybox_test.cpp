// kiv-relaybox as a real process: the six calls as rooms and the central
// server make them, parcels kept across a restart, the deposit size limit,
// and HTTPS when it is given a certificate and key.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/relaybox_process.h"

namespace kiv::test {
namespace {

using nlohmann::json;

// Parsing with exceptions off turns a non-JSON reply into a discarded value, which equals no
// expected object, so a whole-body comparison fails cleanly. Indexing such a value by key still
// throws, which gtest reports as a failure of the test.
json body_of(const HttpResponse& r) { return json::parse(r.text(), nullptr, false); }

// An empty recipient or channel is left out of the JSON altogether, not sent as an empty string.
// The body is the same for each id, and the device's read after the restart checks it again.
std::string parcel(const std::string& id, const std::string& recipient = "", const std::string& channel = "") {
  json p = {{"parcel_id", id}, {"body_b64", "c2VhbGVk"}};
  if (!recipient.empty()) p["recipient"] = recipient;
  if (!channel.empty()) p["channel"] = channel;
  return p.dump();
}

TEST(RelayBoxProcessTest, CallsPermissionsAndARestart) {
  RelayBoxProcess box;
  ASSERT_TRUE(box.start()) << box.output();

  // The parentheses around the expected json are needed because braces do not shield commas from
  // the macro's argument splitting.
  EXPECT_EQ(body_of(box.call("GET", "/relay/status", kBoxCenterToken)), (json{{"role", "center"}}));
  EXPECT_EQ(body_of(box.call("GET", "/relay/status", kBoxRoomToken)), (json{{"role", "room"}}));
  auto stranger = box.call("GET", "/relay/status", "not-a-token-of-this-box");
  EXPECT_EQ(stranger.status, 401);
  EXPECT_EQ(body_of(stranger)["detail"], "رمز الصندوق غير صالح");

  // Upward: a room deposits, the same id again stores nothing.
  EXPECT_EQ(body_of(box.call("POST", "/relay/parcels", kBoxRoomToken, parcel("up-1")))["stored"], true);
  EXPECT_EQ(body_of(box.call("POST", "/relay/parcels", kBoxRoomToken, parcel("up-1")))["stored"], false);
  // A room token may deposit only without a recipient here; naming another room's mailbox gives
  // 403.
  EXPECT_EQ(box.call("POST", "/relay/parcels", kBoxRoomToken, parcel("x", "room-b")).status, 403);
  // Downward: the centre registers a device and writes to its mailbox.
  EXPECT_EQ(box.call("POST", "/relay/devices", kBoxCenterToken,
                     json{{"instance_id", "room-a"}, {"token", "device-token-of-room-a-01"}}.dump())
                .status,
            200);
  EXPECT_EQ(box.call("POST", "/relay/devices", kBoxRoomToken,
                     json{{"instance_id", "room-a"}, {"token", "device-token-of-room-a-02"}}.dump())
                .status,
            403);
  // These two deposits are asserted because the mailbox checks after the restart index into what
  // they stored.
  ASSERT_EQ(box.call("POST", "/relay/parcels", kBoxCenterToken, parcel("receipt-1", "room-a")).status, 200);
  ASSERT_EQ(box.call("POST", "/relay/parcels", kBoxCenterToken, parcel("snap-1", "", "snapshot")).status, 200);

  // Everything below reads state written before this stop: the device registration, both downward
  // parcels and up-1.
  box.stop();
  ASSERT_TRUE(box.start()) << box.output();

  const std::string device = "device-token-of-room-a-01";
  EXPECT_EQ(body_of(box.call("GET", "/relay/status", device)), (json{{"role", "room"}, {"instance_id", "room-a"}}));
  auto mine = body_of(box.call("GET", "/relay/parcels?recipient=room-a&limit=25", device));
  std::vector<std::string> ids;
  for (const auto& p : mine["parcels"]) ids.push_back(p["parcel_id"]);
  // snap-1 was deposited with no recipient, only the snapshot channel, yet it is listed for room-a
  // too. The comparison also fixes the order, which is the order of deposit.
  EXPECT_EQ(ids, (std::vector<std::string>{"receipt-1", "snap-1"}));
  EXPECT_EQ(mine["parcels"][0]["body_b64"], "c2VhbGVk");
  EXPECT_EQ(box.call("GET", "/relay/parcels?recipient=room-b", device).status, 403);
  EXPECT_EQ(box.call("GET", "/relay/parcels?recipient=room-a&limit=0", device).status, 400);
  // Two ids go in but the expected count is 1. Only receipt-1 was deposited with room-a as its
  // recipient; snap-1 names none.
  EXPECT_EQ(body_of(box.call("POST", "/relay/parcels/ack", device,
                              json{{"parcel_ids", {"receipt-1", "snap-1"}}, {"recipient", "room-a"}}.dump()))["acked"],
            1);

  // Without a recipient the centre sees only up-1: its own two downward parcels are absent, and
  // the repeated deposit left no second entry. The size is asserted first so that index 0 exists.
  auto inbox = body_of(box.call("GET", "/relay/parcels?limit=25", kBoxCenterToken));
  ASSERT_EQ(inbox["parcels"].size(), 1u);
  EXPECT_EQ(inbox["parcels"][0]["parcel_id"], "up-1");
  EXPECT_EQ(body_of(box.call("POST", "/relay/parcels/ack", kBoxCenterToken, json{{"parcel_ids", {"up-1"}}}.dump()))["acked"], 1);

  // Malformed bodies are refused with a sentence, never a crash.
  for (const char* bad : {"[]", "{\"parcel_id\": 5, \"body_b64\": \"AA\"}", "{\"parcel_id\": \"a b\", \"body_b64\": \"AA\"}",
                          "{\"parcel_id\": \"ok\", \"body_b64\": \"not base64!\"}", "not json",
                          "{\"a\":[[[[[[[[[[[[1]]]]]]]]]]]]}"}) {
    SCOPED_TRACE(bad);
    auto r = box.call("POST", "/relay/parcels", kBoxRoomToken, bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(body_of(r)["detail"].is_string());
  }
  // A deposit over 16 MiB is refused from its header, before the body is read.
  HttpClient raw(box.port());
  raw.connect();
  // The header announces 17 MiB, 17825792 bytes against a limit of 16777216, but only 12 bytes of
  // body follow. A server that waited for the whole body would never get to answer.
  raw.send_raw("POST /relay/parcels HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kBoxRoomToken +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(17 * 1024 * 1024) +
               "\r\n\r\n{\"parcel_id\"");
  EXPECT_EQ(raw.read_response().status, 413);
}

// libcurl may deliver one response in several pieces, so each is appended. Returning any count
// other than size * n would make libcurl abort the transfer.
size_t keep(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// GET over HTTPS trusting only `ca`; the status, or 0 when no answer came.
long https_status(const std::string& url, const std::string& ca, const std::string& token, std::string* body) {
  CURL* c = curl_easy_init();
  // libcurl copies the string into the list, so the temporary may die here, but the list itself
  // must live until the transfer is done.
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Peer and host name checks stay at libcurl's defaults, which are on, so a certificate that does
  // not match the URL's address yields 0.
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, body);
  long status = 0;
  // An HTTP error such as 401 still counts as CURLE_OK, so its status is returned; only a failed
  // transfer leaves 0.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return status;
}

TEST(RelayBoxProcessTest, ServesHttpsWithItsCertificate) {
  // Declared before the box, so it is destroyed after it.
  TempDir tls;
  const auto cert = tls.path() / "cert.pem", key = tls.path() / "key.pem";
  // The certificate is self-signed, so the same file serves as the client's CA. The subjectAltName
  // must carry the IP because the URL uses the address, and -nodes leaves the key without a
  // passphrase.
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1 -keyout " + key.string() + " -out " + cert.string() +
                           " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  RelayBoxProcess box({{"KIV_RELAYBOX_TLS_CERT", cert.string()}, {"KIV_RELAYBOX_TLS_KEY", key.string()}});
  ASSERT_TRUE(box.start()) << box.output();
  const std::string base = "https://127.0.0.1:" + std::to_string(box.port());
  std::string body;
  ASSERT_EQ(https_status(base + "/relay/status", cert.string(), kBoxCenterToken, &body), 200) << box.output();
  EXPECT_EQ(json::parse(body), (json{{"role", "center"}}));
  // The write callback appends, so the earlier reply has to be cleared before reuse.
  body.clear();
  // Getting 401 and not 0 shows that the TLS connection worked and only the token was refused.
  EXPECT_EQ(https_status(base + "/relay/status", cert.string(), "wrong-token-wrong-token", &body), 401);
  // The same port speaks no plain HTTP.
  HttpResponse plain;
  // Either outcome passes: an exception leaves plain as it was constructed, and a reply is
  // accepted if it is not 200.
  try {
    plain = http_request(box.port(), "GET", "/relay/status", {{"Authorization", "Bearer " + kBoxCenterToken}});
  } catch (...) {
  }
  EXPECT_NE(plain.status, 200);
}

}  // namespace
}  // namespace kiv::test

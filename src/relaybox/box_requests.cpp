/*
 * Turns request bodies into checked values for the route handlers. Each reader parses the text
 * with read_object, then takes its fields through text_field or its own list check, and any
 * failure leaves as a 400 before the store is touched. The size limits on whole bodies are set on
 * the routes, not here.
 */
#include "relaybox/box_requests.h"

#include <cctype>

#include "http/errors.h"
#include "relaybox/box_app.h"
#include "relaybox/box_settings.h"

namespace kiv::relaybox {

namespace {

using nlohmann::json;

// Checks the alphabet only; nothing is decoded, and padding is not examined.
bool base64_chars(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '+' || c == '/' || c == '=')) return false;
  return true;
}

// A missing field and a null count as the same. With id set the value must pass id_chars,
// otherwise only its length is checked.
std::string text_field(const json& body, const char* name, bool required, std::size_t max, bool id) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) {
    if (required) throw http::ApiError(400, std::string("الحقل ") + name + " مطلوب");
    return {};
  }
  if (!it->is_string()) throw http::ApiError(400, std::string("الحقل ") + name + " يجب أن يكون نصاً");
  std::string v = it->get<std::string>();
  // An optional "" returns here because id_chars would refuse it; it means the same as leaving the
  // field out.
  if (v.empty() && !required) return v;
  if (id ? !id_chars(v, max) : v.size() > max) throw http::ApiError(400, std::string("قيمة غير صالحة في ") + name);
  return v;
}

}  // namespace

json read_object(std::string_view text) {
  bool too_deep = false;
  json::parser_callback_t guard = [&](int d, json::parse_event_t, json&) {
    if (d > MAX_REQUEST_DEPTH) too_deep = true;
    // Nothing below the limit is kept, so a deep body costs no memory.
    return !too_deep;
  };
  // Without exceptions, malformed text yields a discarded value, which is not an object, so it
  // gets the same 400 as a bare array or an overdeep body.
  json body = json::parse(text, guard, /*allow_exceptions=*/false);
  if (too_deep || !body.is_object()) throw http::ApiError(400, "جسم الطلب ليس كائن JSON صالحاً");
  return body;
}

bool id_chars(const std::string& s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':')) return false;
  return true;
}

Parcel read_deposit(std::string_view text) {
  const json body = read_object(text);
  Parcel p;
  p.parcel_id = text_field(body, "parcel_id", true, 128, true);
  p.recipient = text_field(body, "recipient", false, 64, true);
  p.channel = text_field(body, "channel", false, 80, true);
  p.body_b64 = text_field(body, "body_b64", true, MAX_DEPOSIT_BODY, false);
  // Also catches an empty body_b64, which text_field lets through because it only has an upper
  // limit there.
  if (!base64_chars(p.body_b64)) throw http::ApiError(400, "قيمة غير صالحة في body_b64");
  return p;
}

std::pair<std::vector<std::string>, std::string> read_ack(std::string_view text) {
  const json body = read_object(text);
  auto ids = body.find("parcel_ids");
  if (ids == body.end() || !ids->is_array() || ids->size() > MAX_ACK_IDS)
    throw http::ApiError(400, "parcel_ids قائمةٌ لا تزيد على 500");
  std::vector<std::string> list;
  for (const auto& id : *ids) {
    // One bad id refuses the whole request, so no acknowledgement is half carried out. An empty
    // list is valid and removes nothing.
    if (!id.is_string() || !id_chars(id.get<std::string>(), 128)) throw http::ApiError(400, "قيمة غير صالحة في parcel_ids");
    list.push_back(id.get<std::string>());
  }
  return {std::move(list), text_field(body, "recipient", false, 64, true)};
}

std::pair<std::string, std::string> read_device(std::string_view text) {
  const json body = read_object(text);
  std::string instance = text_field(body, "instance_id", true, 64, true);
  std::string token = text_field(body, "token", true, 200, true);
  // Together with the limit above, a device token has 16 to 200 characters, all from the id_chars
  // set.
  if (token.size() < MIN_TOKEN_LENGTH) throw http::ApiError(400, "رمز الجهاز أقصر من 16 حرفاً");
  return {std::move(instance), std::move(token)};
}

}  // namespace kiv::relaybox

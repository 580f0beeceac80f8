/*
 * Turns a caught exception into an HTTP response by rethrowing it and letting the catch clauses
 * sort it, specific types before std::exception. ApiError and ValidationError describe their own
 * answers, while the rest are logged in detail and answered with a fixed 500 text.
 */
#include "http/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "core/logging.h"

namespace kiv::http {

namespace {

// Works only while an exception is being handled, so it is called from inside the catch clauses.
// The demangled name is malloc'ed, hence std::free; if demangling fails, the raw name is used.
std::string current_exception_type_name() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (!t) return "unknown";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t->name());
}

Response internal_error(const Request& req, const std::string& type, const std::string& what) {
  try {
    core::log("kiv")->error("طلب فشل: {}", fmt::format("{} {} — {}: {}", to_string(req.method), req.path, type, what));
  } catch (...) {
    // The answer must go out even if logging itself fails.
  }
  return detail_response(500, kInternalErrorDetail);
}

}  // namespace

Response detail_response(int status, std::string_view detail) {
  nlohmann::json body;
  body["detail"] = detail;
  return json(status, body);
}

Response error_response(std::exception_ptr error, const Request& req) {
  try {
    // The pointer must hold an exception: rethrowing a null one is undefined.
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    Response r;
    if (e.detail_json.is_null()) {
      r = detail_response(e.status, e.detail);
    } else {
      nlohmann::json body;
      body["detail"] = e.detail_json;
      r = json(e.status, body);
    }
    // Set last, because the assignments to r above would discard headers added earlier.
    for (const auto& [name, value] : e.headers) r.headers.set(name, value);
    return r;
  } catch (const ValidationError& e) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& fe : e.errors) {
      nlohmann::ordered_json loc = nlohmann::ordered_json::array();
      // Each part keeps its own JSON type, so {"items", 2} becomes ["items", 2] and not two
      // strings.
      for (const auto& part : fe.loc) std::visit([&](const auto& v) { loc.push_back(v); }, part);
      nlohmann::ordered_json item;
      item["loc"] = std::move(loc);
      item["msg"] = fe.msg;
      item["type"] = fe.type;
      list.push_back(std::move(item));
    }
    nlohmann::ordered_json body;
    body["detail"] = std::move(list);
    return json(422, body);
  } catch (const std::exception& e) {
    return internal_error(req, current_exception_type_name(), e.what());
  } catch (...) {
    return internal_error(req, current_exception_type_name(), "");
  }
}

}  // namespace kiv::http

// The room's signed call over the network, as the sync client sees it.
#include "core/webcall.h"
#include "services/sync_client.h"

namespace kiv::services {

// Maps the transport's outcomes onto the sync client's own types: a refused transport becomes a
// configuration error, other call failures mean unreachable.
CentralReply signed_call(const core::PairingValues& pairing, const std::string& instance_id,
                         const CentralRequest& request) {
  core::SignedCall call;
  call.central_url = pairing.central_url;
  call.key = pairing.sync_secret;
  call.instance = instance_id;
  call.method = request.method;
  call.path = request.path;
  call.body = request.body;
  call.timeout = request.timeout;
  core::SignedAnswer answer;
  try {
    answer = core::signed_webcall(call);
  } catch (const core::TransportRefused& e) {
    throw CentralConfigError(e.what());
  } catch (const core::WebcallError& e) {
    throw CentralUnreachable(e.what());
  }
  // An unverified 401 is passed on with an empty body, so its unproven text never reaches the
  // caller. An unverified answer of another status throws, with the refusal and status in the
  // message.
  if (!answer.verified) {
    if (answer.status == 401) return {401, ""};
    throw CentralAnswerRefused(answer.refusal + " (HTTP " + std::to_string(answer.status) + ")");
  }
  return {answer.status, std::move(answer.body)};
}

}  // namespace kiv::services

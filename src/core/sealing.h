#pragma once
// Sealed parcels: authenticated encryption of a payload with a key derived
// from a secret (the college key or a room's device key), so that the relay
// box carries bytes it cannot read or alter. The envelope is a JSON object
// {"mark": "kiv-sealed-v1", "nonce_b64", "box_b64"}; the AES-256-GCM key is
// HKDF-SHA256 of the secret's bytes (no salt, the sealing label as info), so
// the raw key text that signs requests and files never keys the cipher.
#include <stdexcept>
#include <string>
#include <string_view>

namespace kiv::core::sealing {

inline constexpr std::string_view SEALED_MARK = "kiv-sealed-v1";
// 13 ASCII characters naming this use and its version; no other derivation
// of the system uses it.
inline constexpr std::string_view SEAL_INFO = "kiv-parcel-v1";

inline constexpr std::string_view MSG_NO_KEY = "لا مفتاح";
inline constexpr std::string_view MSG_BAD_ENVELOPE = "ظرفٌ غير صالح";
inline constexpr std::string_view MSG_CANNOT_OPEN = "تعذّر فتح الظرف";

// Thrown by seal and unseal; what() is one of the messages above. A wrong key
// and a damaged envelope give the same message, so trying keys teaches nothing.
class SealError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The 32-byte key HKDF-SHA256 derives from the secret's bytes for sealing.
std::string derive_key(std::string_view secret);

std::string seal(std::string_view payload, std::string_view secret);
// Without a key: the bytes parse as a JSON object whose mark is SEALED_MARK.
bool is_sealed(std::string_view bytes);
std::string unseal(std::string_view envelope, std::string_view secret);

}  // namespace kiv::core::sealing

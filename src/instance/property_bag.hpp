// The instance's property store: named values kept between commands in the "properties" map of
// the instance record. Sensitive values are stored as "secure@" followed by the cipher text of
// their JSON encoding, so they never reach the server in plain form; an encrypted canary proves
// that a key given later is the instance's own; and each element sees the one map through a
// view with its own key prefix.
//
// All views made from one bag share its map (never copied), so a change made through one view
// is seen by every other. The map is not locked: it is used by one writer at a time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/cipher.hpp"
#include "json/binding.hpp"

namespace zandrel::instance {

using PropertyMap = std::map<std::string, json::Json>;
using PropertyMapPtr = std::shared_ptr<PropertyMap>;
using CipherPtr = std::shared_ptr<const crypto::Cipher>;

class PropertyBag;
using PropertyBagPtr = std::shared_ptr<PropertyBag>;

// Keys that begin with this are the bag's own bookkeeping.
inline constexpr std::string_view kInternalKeyPrefix = "__zandrel_";
// The key of the encryption canary.
inline constexpr std::string_view kEncryptionCheckKey = "__zandrel_encrypted__";
// The canary's plain text. Every build must use the same text to read instances of another.
inline constexpr std::string_view kEncryptionMarker = "ZANDREL_ENCRYPTION_CHECK";
// What a stored secure value begins with.
inline constexpr std::string_view kSecurePrefix = "secure@";

class PropertyBag {
 public:
  virtual ~PropertyBag() = default;

  // Removes every entry of the view (all entries for a view without prefix) except the
  // encryption canary.
  virtual void Clear() = 0;
  // The value under the view's prefix followed by `key`; none when the key is absent. A stored
  // null, and a secure value that cannot be decrypted or decoded, give a null value.
  virtual std::optional<json::Json> Get(std::string_view key) const = 0;
  // A new map of every entry whose value is not null and whose key is not internal, secure
  // values decrypted; the view's prefix is removed from the keys that carry it, other keys are
  // taken whole (a key of the view wins over an equal key outside it).
  virtual PropertyMap GetAll() const = 0;
  // The stored map itself, internal keys and secure values as stored.
  virtual PropertyMapPtr GetInnerMap() const = 0;
  // Stores the value in plain form; a null value removes the key.
  virtual void Set(std::string_view key, const json::Json& value) = 0;
  // Stores "secure@" and the cipher text of the value's JSON encoding; a null value removes the
  // key. Fails with "Encryption is not supported for property bag" without a cipher, "Unable to
  // serialize value" when the value has no JSON encoding, or the cipher's error.
  virtual void SetSecure(std::string_view key, const json::Json& value) = 0;
  virtual bool SupportEncryption() const = 0;
  // True when the bag has a cipher and the canary decrypts to the marker.
  virtual bool ValidateEncryption() const = 0;
  // A bag over the same map with the same prefix and this cipher.
  virtual PropertyBagPtr WithEncryption(CipherPtr cipher) const = 0;
  // The same, and it stores the canary encrypted with the new cipher.
  virtual PropertyBagPtr WithNewEncryption(CipherPtr cipher) = 0;
  // A bag over the same map with the same cipher and this prefix (replacing any earlier one).
  virtual PropertyBagPtr WithPrefix(std::string prefix) const = 0;
  virtual PropertyBagPtr WithoutPrefix() const = 0;
};

// A bag over `properties` (a new empty map when null), without cipher and prefix.
PropertyBagPtr NewPropertyBag(PropertyMapPtr properties = nullptr);

// A combined bag: reads ask the members in order, writes go to the first (primary) member.
// Throws std::invalid_argument for an empty list or a null member.
PropertyBagPtr NewMultiPropertyBag(std::vector<PropertyBagPtr> bags);

}  // namespace zandrel::instance

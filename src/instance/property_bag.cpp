/*
 * Implements the property bag in two forms: one over a single shared map with an optional cipher
 * and a key prefix, and one that layers several bags. In the single form, writes join prefix and
 * key and go straight to the map, while reads pass through one private function that decrypts
 * secure texts. Changing cipher or prefix builds a new bag on the same map and leaves the old bag
 * usable. The layered form holds no values of its own and forwards to its members.
 */
#include "instance/property_bag.hpp"

#include <stdexcept>
#include <utility>

#include "errors/errors.hpp"
#include "utils/secrets.hpp"

namespace zandrel::instance {
namespace {

// A text shorter than the prefix is simply no match, since substr clamps the length. An empty
// prefix matches any text, which lets Clear on a view without prefix reach the whole map.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Decoded secure values carry their numbers as floating-point numbers, whatever their JSON text.
void NumbersToFloats(json::Json& value) {
  // 5432 becomes 5432.0; integers beyond 2^53 may lose their last digits. Booleans are not numbers
  // here and stay as they are.
  if (value.is_number_integer() || value.is_number_unsigned()) {
    value = value.get<double>();
  } else if (value.is_structured()) {
    for (auto& e : value) NumbersToFloats(e);
  }
}

// The map must not be null, as the methods dereference it unchecked; NewPropertyBag sees to that.
// A null cipher means that secure texts are returned as stored.
class SingleBag : public PropertyBag {
 public:
  SingleBag(PropertyMapPtr map, CipherPtr cipher, std::string prefix)
      : map_(std::move(map)), cipher_(std::move(cipher)), prefix_(std::move(prefix)) {}

  void Clear() override {
    // A view clears only its own entries; the canary stays so that the key still validates.
    const std::string canary = FullKey(kEncryptionCheckKey);
    for (auto it = map_->begin(); it != map_->end();) {
      bool mine = StartsWith(it->first, prefix_);
      // Both spellings of the canary's key are spared: the one under this prefix, and the bare
      // one, which the view can reach when its prefix is itself the start of that key.
      if (mine && it->first != canary && it->first != kEncryptionCheckKey) {
        it = map_->erase(it);
      } else {
        ++it;
      }
    }
  }

  std::optional<json::Json> Get(std::string_view key) const override {
    auto it = map_->find(FullKey(key));
    if (it == map_->end()) return std::nullopt;
    return Read(it->second, key != kEncryptionCheckKey);
  }

  PropertyMap GetAll() const override {
    PropertyMap out;
    // Keys outside the view first, so that the view's own keys win where names meet.
    for (bool own_pass : {false, true}) {
      // With prefix "db.", a stored "host" is written in the first pass and "db.host" overwrites
      // it as "host" in the second. Without a prefix no entry counts as own, so the first pass
      // does the whole job.
      for (const auto& [stored_key, value] : *map_) {
        if (value.is_null() || StartsWith(stored_key, kInternalKeyPrefix)) continue;
        bool own = !prefix_.empty() && StartsWith(stored_key, prefix_);
        if (own != own_pass) continue;
        std::string key = own ? stored_key.substr(prefix_.size()) : stored_key;
        // Checked again after the prefix is cut, because "db.__zandrel_encrypted__" looks internal
        // only then.
        if (StartsWith(key, kInternalKeyPrefix)) continue;
        // The null test above looks at the stored value, so a secure text that does not decrypt is
        // still listed, with a null value.
        out[key] = Read(value, true);
      }
    }
    return out;
  }

  PropertyMapPtr GetInnerMap() const override { return map_; }

  void Set(std::string_view key, const json::Json& value) override {
    if (value.is_null()) {
      map_->erase(FullKey(key));
      return;
    }
    (*map_)[FullKey(key)] = value;
  }

  // The map is written last, after encoding and encryption have succeeded, so a failure leaves any
  // earlier entry as it was. Removal comes before the cipher check and therefore works without a
  // cipher.
  void SetSecure(std::string_view key, const json::Json& value) override {
    if (value.is_null()) {
      map_->erase(FullKey(key));
      return;
    }
    if (!cipher_) throw errors::New("Encryption is not supported for property bag");
    if (key != kEncryptionCheckKey) utils::RegisterSecretValue(value);
    std::string text;
    try {
      json::CheckFinite(value);
      text = json::Marshal(value);
    } catch (const std::exception& e) {
      throw errors::Wrap(e, {"Unable to serialize value"});
    }
    (*map_)[FullKey(key)] = std::string(kSecurePrefix) + cipher_->EncryptString(text);
  }

  bool SupportEncryption() const override { return cipher_ != nullptr; }

  bool ValidateEncryption() const override {
    if (!cipher_) return false;
    auto canary = Get(kEncryptionCheckKey);
    // A wrong key makes the canary read as null, so the type is tested before get_ref, which
    // throws on a value that is not a string.
    return canary && canary->is_string() &&
           canary->get_ref<const std::string&>() == kEncryptionMarker;
  }

  PropertyBagPtr WithEncryption(CipherPtr cipher) const override {
    return std::make_shared<SingleBag>(map_, std::move(cipher), prefix_);
  }

  // The canary goes under the current prefix and replaces one already there. Values secured with
  // an earlier cipher are not encrypted again. A null cipher makes SetSecure throw.
  PropertyBagPtr WithNewEncryption(CipherPtr cipher) override {
    auto bag = std::make_shared<SingleBag>(map_, std::move(cipher), prefix_);
    bag->SetSecure(kEncryptionCheckKey, std::string(kEncryptionMarker));
    return bag;
  }

  PropertyBagPtr WithPrefix(std::string prefix) const override {
    return std::make_shared<SingleBag>(map_, cipher_, std::move(prefix));
  }

  PropertyBagPtr WithoutPrefix() const override {
    return std::make_shared<SingleBag>(map_, cipher_, "");
  }

 private:
  // No separator is added, so a prefix has to bring its own, as in "db.".
  std::string FullKey(std::string_view key) const { return prefix_ + std::string(key); }

  // A stored value as callers see it: secure texts decrypted when a cipher is held; one that
  // does not decrypt or decode reads as no value. A decrypted value is a secret of the run
  // (the canary's fixed marker is not).
  json::Json Read(const json::Json& stored, bool secret) const {
    if (!cipher_ || !stored.is_string()) return stored;
    const auto& text = stored.get_ref<const std::string&>();
    if (!StartsWith(text, kSecurePrefix)) return stored;
    try {
      json::Json value = json::Parse(cipher_->DecryptString(text.substr(kSecurePrefix.size())));
      NumbersToFloats(value);
      if (secret) utils::RegisterSecretValue(value);
      return value;
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  PropertyMapPtr map_;
  CipherPtr cipher_;
  std::string prefix_;
};

// Relies on a list that is not empty and holds no null, which NewMultiPropertyBag checks; front()
// is used without a test.
class MultiBag : public PropertyBag {
 public:
  explicit MultiBag(std::vector<PropertyBagPtr> members) : members_(std::move(members)) {}

  void Clear() override { Primary().Clear(); }

  std::optional<json::Json> Get(std::string_view key) const override {
    for (const auto& m : members_) {
      // Tests presence, not content: a null found in an earlier member ends the search and hides a
      // later member's value.
      if (auto value = m->Get(key)) return value;
    }
    return std::nullopt;
  }

  // Merged from the last member to the first, so the first member's value wins.
  PropertyMap GetAll() const override {
    PropertyMap out;
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
      for (auto& [k, v] : (*it)->GetAll()) out[k] = std::move(v);
    }
    return out;
  }

  // Unlike the single bag's, this map is a fresh merge, so writing to it changes no member.
  PropertyMapPtr GetInnerMap() const override {
    auto out = std::make_shared<PropertyMap>();
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
      for (const auto& [k, v] : *(*it)->GetInnerMap()) (*out)[k] = v;
    }
    return out;
  }

  // A null value removes the key from the first member only, so a later member's value for it
  // shows through again.
  void Set(std::string_view key, const json::Json& value) override { Primary().Set(key, value); }
  void SetSecure(std::string_view key, const json::Json& value) override {
    Primary().SetSecure(key, value);
  }
  bool SupportEncryption() const override { return members_.front()->SupportEncryption(); }
  bool ValidateEncryption() const override { return members_.front()->ValidateEncryption(); }

  PropertyBagPtr WithEncryption(CipherPtr cipher) const override {
    // Copies the list of pointers, not the bags: the new bag shares the later members with this
    // one.
    auto members = members_;
    members.front() = members.front()->WithEncryption(std::move(cipher));
    return std::make_shared<MultiBag>(std::move(members));
  }

  PropertyBagPtr WithNewEncryption(CipherPtr cipher) override {
    auto members = members_;
    members.front() = members.front()->WithNewEncryption(std::move(cipher));
    return std::make_shared<MultiBag>(std::move(members));
  }

  PropertyBagPtr WithPrefix(std::string prefix) const override {
    std::vector<PropertyBagPtr> members;
    for (const auto& m : members_) members.push_back(m->WithPrefix(prefix));
    return std::make_shared<MultiBag>(std::move(members));
  }

  PropertyBagPtr WithoutPrefix() const override {
    std::vector<PropertyBagPtr> members;
    for (const auto& m : members_) members.push_back(m->WithoutPrefix());
    return std::make_shared<MultiBag>(std::move(members));
  }

 private:
  PropertyBag& Primary() { return *members_.front(); }

  std::vector<PropertyBagPtr> members_;
};

}  // namespace

PropertyBagPtr NewPropertyBag(PropertyMapPtr properties) {
  if (!properties) properties = std::make_shared<PropertyMap>();
  return std::make_shared<SingleBag>(std::move(properties), nullptr, "");
}

PropertyBagPtr NewMultiPropertyBag(std::vector<PropertyBagPtr> bags) {
  if (bags.empty()) throw std::invalid_argument("a combined property bag needs at least one bag");
  for (const auto& b : bags) {
    if (!b) throw std::invalid_argument("a combined property bag cannot hold a null bag");
  }
  return std::make_shared<MultiBag>(std::move(bags));
}

}  // namespace zandrel::instance

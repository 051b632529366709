// What one run of the tool has learnt from the server and uses again instead of asking once
// more: entity types and interfaces by identifier, the rights catalogue, the rights of the
// session's role, organizations by name, and each entity's tag from the answer to this process's
// own last write of it. It lives as long as the client it belongs to (one run); nothing is kept on
// disk or handed to another process. The packages that keep a value also decide what drops it (this
// run's own writes, a grant, a new session).
//
//   RunCache& cache = client.Cache();
//   if (auto kept = cache.Find<Collection>(RunCache::Area::kEntityTypes, key)) return *kept;
//   return *cache.Keep(RunCache::Area::kEntityTypes, key, ReadFromServer());
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace zandrel::osn {

class RunCache {
 public:
  enum class Area {
    kEntityTypes,    // the versions of one type, by type namespace URN
    kEntityType,     // one type (or its absence), by type URN
    kInterface,      // one interface (or its absence), by interface URN
    kRights,         // rights lists, by organization and query
    kSessionRights,  // the rights of the session's role, by role and organization
    kOrganization,   // an organization found by name, by the name asked for
  };

  // The entity tag the server answered this process's last write of the entity with; "" when
  // the process has not written it (or forgot the tag).
  std::string EntityTag(const std::string& entity_id) const;
  // An empty tag forgets.
  void RememberEntityTag(const std::string& entity_id, const std::string& tag);
  void ForgetEntityTag(const std::string& entity_id);

  // The value kept under the key, or null.
  template <typename T>
  std::shared_ptr<const T> Find(Area area, const std::string& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = values_.find({area, key});
    if (it == values_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<const T>>(it->second);
  }

  // Keeps (replaces) the value under the key and answers it.
  template <typename T>
  std::shared_ptr<const T> Keep(Area area, const std::string& key, T value) {
    auto kept = std::make_shared<const T>(std::move(value));
    std::lock_guard<std::mutex> lock(mu_);
    values_[{area, key}] = kept;
    return kept;
  }

  void Forget(Area area, const std::string& key);
  void Forget(Area area);
  // Forgets every value of the area whose key starts with `prefix`.
  void ForgetStartingWith(Area area, const std::string& prefix);

 private:
  mutable std::mutex mu_;
  std::map<std::pair<Area, std::string>, std::any> values_;
  std::unordered_map<std::string, std::string> tags_;
};

}  // namespace zandrel::osn

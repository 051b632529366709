/*
 * Both maps sit behind the one mutex, so a lookup that copies a tag out never overlaps a change to
 * it.
 */
#include "osn/run_cache.hpp"

namespace zandrel::osn {

std::string RunCache::EntityTag(const std::string& entity_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tags_.find(entity_id);
  return it == tags_.end() ? std::string() : it->second;
}

void RunCache::RememberEntityTag(const std::string& entity_id, const std::string& tag) {
  if (entity_id.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (tag.empty()) {
    tags_.erase(entity_id);
  } else {
    tags_[entity_id] = tag;
  }
}

// Takes no lock here: RememberEntityTag locks mu_, and a std::mutex must not be locked twice by
// one thread.
void RunCache::ForgetEntityTag(const std::string& entity_id) { RememberEntityTag(entity_id, ""); }

void RunCache::Forget(Area area, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  values_.erase({area, key});
}

void RunCache::Forget(Area area) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(values_, [area](const auto& entry) { return entry.first.first == area; });
}

void RunCache::ForgetStartingWith(Area area, const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty prefix matches every key, which then drops the same entries as Forget(area).
  std::erase_if(values_, [&](const auto& entry) {
    return entry.first.first == area && entry.first.second.starts_with(prefix);
  });
}

}  // namespace zandrel::osn

// The element kinds' access to the server objects an instance made or adopted: they record
// what they create or find, look objects up, drop them by element, and ask whether a sibling
// instance of the same add-on still uses an object before removing it from the server.
//
// The store changes only the instance record in memory; the caller persists it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/entity.hpp"
#include "instance/instance.hpp"

namespace zandrel::instance {

class ResourceStore {
 public:
  virtual ~ResourceStore() = default;

  // Appends a resource stamped with the current time and answers the stored entry. Equal
  // references are not merged.
  virtual ResourcePtr Add(const std::string& ref, const std::string& name, const std::string& owner,
                          const std::string& created_by, bool external) = 0;
  // The first resource of the instance with that reference, or null.
  virtual ResourcePtr Find(std::string_view ref) const = 0;
  // The instance's resources of that element, in list order.
  virtual std::vector<ResourcePtr> FindByElement(std::string_view owner) const = 0;
  // The first resource with that reference in the first sibling (in sibling order) that has
  // one, read as the siblings were loaded; null when there is none.
  virtual ResourcePtr FindInSiblings(std::string_view ref) const = 0;
  // The instance's list itself.
  virtual ResourceList& GetAll() = 0;
  // Removes every resource of that element; answers how many.
  virtual int RemoveAllByElement(std::string_view owner) = 0;
  // Removes the newest resource of that element and reference; answers whether there was one.
  virtual bool RemoveByElement(std::string_view owner, std::string_view ref) = 0;
};

// A store over the instance record (shared, not copied) and the other instances of its add-on.
// Throws std::invalid_argument for a null record.
std::shared_ptr<ResourceStore> NewResourceStore(std::shared_ptr<Instance> instance,
                                                std::vector<entity::Entity<Instance>> siblings);

}  // namespace zandrel::instance

/*
 * Works straight on the shared instance record, so each addition or removal shows at once to
 * whoever else holds that record. The siblings are kept beside it as a list fixed at construction
 * and are only searched, not changed. The class is hidden in the unnamed namespace, which leaves
 * NewResourceStore as the way to obtain one, and the null check there is what the methods rely on.
 */
#include "instance/resource_store.hpp"

#include <stdexcept>
#include <utility>

#include "json/time.hpp"
#include "utils/clock.hpp"

namespace zandrel::instance {
namespace {

class InstanceResourceStore : public ResourceStore {
 public:
  InstanceResourceStore(std::shared_ptr<Instance> instance,
                        std::vector<entity::Entity<Instance>> siblings)
      : instance_(std::move(instance)), siblings_(std::move(siblings)) {}

  ResourcePtr Add(const std::string& ref, const std::string& name, const std::string& owner,
                  const std::string& created_by, bool external) override {
    // The braces fill Resource by position, with name before ref, the reverse of this method's
    // parameters. Swapping two of the strings would still compile.
    auto resource = std::make_shared<Resource>(
        Resource{name, ref, owner, external, created_by, json::FormatRfc3339Nano(utils::Now())});
    instance_->resources.push_back(resource);
    return resource;
  }

  ResourcePtr Find(std::string_view ref) const override { return instance_->resources.Find(ref); }

  std::vector<ResourcePtr> FindByElement(std::string_view owner) const override {
    return instance_->resources.FindByElement(owner);
  }

  ResourcePtr FindInSiblings(std::string_view ref) const override {
    // A reference held by the second and third siblings is answered from the second; the store's
    // own instance is not consulted here.
    for (const auto& sibling : siblings_) {
      if (auto found = sibling.Object().resources.Find(ref)) return found;
    }
    return nullptr;
  }

  ResourceList& GetAll() override { return instance_->resources; }

  int RemoveAllByElement(std::string_view owner) override {
    return instance_->RemoveResourcesByElement(owner);
  }

  bool RemoveByElement(std::string_view owner, std::string_view ref) override {
    return instance_->RemoveResourceByElement(owner, ref);
  }

 private:
  std::shared_ptr<Instance> instance_;
  std::vector<entity::Entity<Instance>> siblings_;
};

}  // namespace

std::shared_ptr<ResourceStore> NewResourceStore(std::shared_ptr<Instance> instance,
                                                std::vector<entity::Entity<Instance>> siblings) {
  // Checked before construction because the methods dereference the record without testing it.
  if (!instance) throw std::invalid_argument("a resource store needs an instance record");
  return std::make_shared<InstanceResourceStore>(std::move(instance), std::move(siblings));
}

}  // namespace zandrel::instance

// Remove (and Clean): deletes the element's roles, newest record first, and drops each record
// once its role is gone.
#include "elements/role/place.hpp"
#include "errors/errors.hpp"

namespace zandrel::elements::role {
namespace {

bool IsNotFound(const std::exception& e) { return errors::StatusCodeOf(e) == 404; }

// Deletes the role `ref` when the server still has it. The deletion itself tells: a role the
// server answers 404 for is gone already (or was removed by someone else meanwhile); any other
// failure is thrown, so the record that still points at the role is kept.
void DeleteIfPresent(element::Context& ctx, const Place& place, const std::string& ref) {
  try {
    place.Delete(*ctx.client, ref);
  } catch (const std::exception& e) {
    if (!IsNotFound(e)) throw;
  }
}

}  // namespace

void Remove(element::Context& ctx, SpecRole& spec) {
  std::optional<Place> place = Place::Find(spec, ctx);
  std::vector<instance::ResourcePtr> records = ctx.GetResources();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const instance::ResourcePtr& record = *it;
    if (place) {
      DeleteIfPresent(ctx, *place, record->ref);
    } else {
      // A tenant role lives in the landing zone; without it the role cannot be reached.
      ctx.logger.Warnf("solutions landing zone is missing: role '{}' ({}) is left on the server",
                       record->name, record->ref);
    }
    ctx.RemoveResource(record->ref);
  }
}

}  // namespace zandrel::elements::role

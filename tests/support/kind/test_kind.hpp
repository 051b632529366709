// A small element kind for tests: it creates, adopts and removes a rights bundle the way every
// real kind handles its server objects, so the framework (and the crash tests of the instance
// commands) can be exercised against the simulator without a real kind.
//
//   elements:
//     - name: perms
//       type: test-rights-bundle
//       spec: { name: "{{ property `bundle` }}", description: "..." }
//
// Create looks the bundle up by name. A bundle found counts as the element's own when the
// transaction data holds the element's snapshot (this transaction created it in an earlier
// attempt) or the instance's resource records hold it for this element; it is then adopted.
// Any other bundle of that name fails with "rights bundle <name> already exist". A new bundle's
// snapshot is written before the bundle is created and the bundle is recorded right after. The
// bundle's id is the element's one output property, "id".
#pragma once

#include <string>
#include <tuple>

#include "json/binding.hpp"

namespace zandrel::tests::support {

inline constexpr const char* kTestKindType = "test-rights-bundle";
inline constexpr const char* kTestKindFriendlyName = "Test Rights Bundle";
// The transaction-data key of the element's snapshot.
inline constexpr const char* kTestKindSnapshotKey = "bundle";
// The output property (stored as "<element>.id").
inline constexpr const char* kTestKindOutput = "id";

struct SpecTestBundle {
  std::string name;
  std::string description;
  int priority = 0;  // only decoded: lets tests see numbers reach integer fields
  bool enabled = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &SpecTestBundle::name),
                           json::F("description", &SpecTestBundle::description),
                           json::F("priority", &SpecTestBundle::priority),
                           json::F("enabled", &SpecTestBundle::enabled));
  }
};

// Registers the ten kinds (elements::RegisterAll) and the test kind, once per process.
void RegisterTestKind();

}  // namespace zandrel::tests::support

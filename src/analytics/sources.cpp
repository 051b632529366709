/*
 * Fills two report sections with fresh values on each call, keeping no state here. One is read
 * from the platform and global facts; the other is read from the local manifest, where a failed
 * load is swallowed so that a report can still be built.
 */
#include "analytics/sources.hpp"

#include "global/global.hpp"
#include "platform/machine.hpp"
#include "solution/manifest.hpp"

namespace zandrel::analytics {

CliSection CurrentCliSection() {
  CliSection cli;
  cli.os_platform = platform::OsName();
  cli.os_arch = platform::ArchName();
  cli.version = global::Version();
  cli.environment = global::Environment();
  cli.execution_id = global::ExecutionId();
  cli.execution_context = global::ExecutionContext();
  return cli;
}

AddOnSection LocalAddOnSection() {
  AddOnSection add_on;
  try {
    const solution::Manifest& manifest = solution::GetLocalManifest();
    add_on.vendor = manifest.vendor;
    add_on.name = manifest.name;
    add_on.version = manifest.version;
  } catch (...) {
    // Outside an add-on folder the report still goes out, with empty add-on values.
  }
  return add_on;
}

}  // namespace zandrel::analytics

// The engine driver (tests/support/driver) as the end-to-end tests run it: an instance operation
// scripted step by step, run through the instance engine against the fixture's simulator.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/e2e/e2e.hpp"

namespace zandrel::tests {

// An add-on whose manifest holds the element items `elements` (YAML): the server's solution
// schema wants a description and elements in the stored manifest.
inline support::AddonFixtureOptions DriverAddon(const std::string& elements) {
  support::AddonFixtureOptions o;
  o.addon.manifest_extra = "description: Backups.\nelements:\n" + elements;
  return o;
}

// Writes the driver's script to `path`: the fixture's simulator and user, instance "prod" with
// the driver's key, `steps`, and the members of `more`.
inline std::string WriteDriverScript(AddonFixture& env, const std::filesystem::path& path,
                                     const SimJson& steps,
                                     const SimJson& more = SimJson::object()) {
  SimJson script = {{"host", "127.0.0.1"},
                    {"port", env.sim().Port()},
                    {"ca", env.sim().CaFile()},
                    {"username", env.options().username},
                    {"password", env.options().password},
                    {"key", "driver-key-0815"},
                    {"instance", "prod"},
                    {"steps", steps}};
  script.update(more);
  std::ofstream(path) << script.dump();
  return path.string();
}

// Starts the driver on `script` in the add-on's folder, on the test clock sped up by
// `clock_scale` (the real clock when empty).
inline std::unique_ptr<StartedProcess> StartDriver(AddonFixture& env, const std::string& script,
                                                   const std::string& clock_scale) {
  support::ProcessOptions o;
  o.args = {script};
  o.cwd = env.addon().path().string();
  if (!clock_scale.empty()) o.env["ZANDREL_TEST_CLOCK_SCALE"] = clock_scale;
  return std::make_unique<StartedProcess>(ZANDREL_ENGINE_DRIVER, o);
}

}  // namespace zandrel::tests

// What every end-to-end test file starts from: GoogleTest and GoogleMock, the add-on fixture
// with its simulator, scripted actions and started processes, and the names the tests use of
// them, declared once for the whole suite (namespace zandrel::tests).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/action_script.hpp"
#include "tests/support/addon_fixture.hpp"
#include "tests/support/manifest_yaml.hpp"
#include "tests/support/real_time.hpp"
#include "tests/support/sim_records.hpp"
#include "tests/support/started_process.hpp"

namespace zandrel::tests {

using support::ActionScript;
using support::AddonFixture;
using support::ProcessResult;
using support::SimJson;
using support::StartedProcess;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The encryption key of the instances the tests make.
inline constexpr const char* kKey = "k-0815";

}  // namespace zandrel::tests

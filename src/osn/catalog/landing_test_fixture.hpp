// Test fixture of the catalog and Ivra tests: the simulator of the client tests with a fresh
// catalog of the tenant organization per test, a silent progress display, and helpers for OVA
// packages and uploads.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "osn/client_test_fixture.hpp"
#include "progress/progress.hpp"
#include "utils/test_temp_dir.hpp"

namespace zandrel::osn::testing {

class LandingTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    progress::SetSilent(true);
    Control().Delete("/__sim/catalog/behaviours");
    static int counter = 0;
    auto catalog =
        Control().Post("/__sim/catalogs",
                       {{"name", "lz-catalog-" + std::to_string(++counter)}, {"org", kTenantOrg}});
    catalog_id_ = catalog["id"];
    org_id_ = catalog["org"]["id"];
    client_ = Connect();
    Control().ClearJournal();
  }

  // The transfers of the simulator made for a file name, in no particular order.
  std::vector<tests::support::SimJson> TransfersOf(const std::string& file_name) {
    std::vector<tests::support::SimJson> out;
    auto state = Control().State();  // kept alive for the loop
    for (const auto& t : state["transfers"]) {
      if (t["file_name"] == file_name) out.push_back(t);
    }
    return out;
  }

  // The catalog's item names, in catalog order.
  std::vector<std::string> ItemNames() {
    std::vector<std::string> names;
    auto state = Control().State();
    for (const auto& c : state["landing"]["catalogs"]) {
      if (c["id"] != catalog_id_) continue;
      for (const auto& item : c["catalogItems"]["catalogItem"]) names.push_back(item["name"]);
    }
    return names;
  }

  static std::string Sha256(const std::string& data) {
    return crypto::HexEncode(
        crypto::HashBytes({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}));
  }

  std::string catalog_id_;
  std::string org_id_;
  ClientPtr client_;
  utils::testing::TempDir dir_;
};

}  // namespace zandrel::osn::testing

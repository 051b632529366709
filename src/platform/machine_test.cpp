#include "platform/machine.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

namespace zandrel::platform {
namespace {

TEST(MachineTest, BuildWords) {
  EXPECT_EQ(OsName(), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(ArchName(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(ArchName(), "arm64");
#endif
}

TEST(MachineTest, FormatsAddressesAsLowerCaseHexPairs) {
  EXPECT_EQ(FormatHardwareAddress({0x02, 0x42, 0xAC, 0x11, 0x00, 0x0F}), "02:42:ac:11:00:0f");
  EXPECT_EQ(FormatHardwareAddress({0xFF}), "ff");
  EXPECT_EQ(FormatHardwareAddress({}), "");
}

// The loopback interface reports the address 00:00:00:00:00:00. An all-zero address names no
// hardware, and counting it would give every machine that has only a loopback interface (a
// container without network) one shared id; so it is left out.
TEST(MachineTest, ListsEveryInterfacesAddressButAllZeroOnes) {
  ASSERT_NE(if_nametoindex("lo"), 0u) << "no loopback interface on this machine";
  auto addresses = HardwareAddresses();
  ASSERT_TRUE(addresses.has_value());
  std::vector<std::string> listed;
  for (const auto& a : *addresses) listed.push_back(FormatHardwareAddress(a));

  // The kernel's own view: every interface, down ones included, one address file each.
  std::vector<std::string> expected;
  bool saw_zero = false;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    std::ifstream in(entry.path() / "address");
    std::string text;
    if (!std::getline(in, text) || text.empty()) continue;
    if (std::regex_match(text, std::regex("(00:)*00"))) {
      saw_zero = true;
      continue;
    }
    expected.push_back(text);
  }
  EXPECT_TRUE(saw_zero) << "the loopback interface shows an all-zero address";
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace zandrel::platform

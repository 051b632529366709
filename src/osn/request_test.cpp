#include "osn/request.hpp"

#include <gtest/gtest.h>

namespace zandrel::osn {
namespace {

// Ids read from stored records go into request paths: whatever they hold, each stays one
// segment, and the dot segments that would move the request up the path are escaped.
TEST(PathSegmentTest, KeepsAnIdOneSegment) {
  struct Case {
    std::string id;
    std::string segment;
  };
  const std::vector<Case> cases = {
      {"urn:tarvex:role:0b1c9d1e-0000-4000-8000-000000000001",
       "urn:tarvex:role:0b1c9d1e-0000-4000-8000-000000000001"},
      {"user@org_1.x~y", "user@org_1.x~y"},
      {"a/../b", "a%2F..%2Fb"},
      {"x?filter=y#z", "x%3Ffilter%3Dy%23z"},
      {"a b%20", "a%20b%2520"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"", ""},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(PathSegment(c.id), c.segment) << c.id;
}

}  // namespace
}  // namespace zandrel::osn

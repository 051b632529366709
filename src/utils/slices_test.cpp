/*
 * Checks the list helpers on small vectors, mostly of integers and of a record with a shared
 * pointer. The main concern is aliasing: which helpers return copies, which give access to the
 * input's own elements, and what a copied record still shares. Duplicates, misses and empty lists
 * are covered along the way.
 */
#include "utils/slices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace zandrel::utils {
namespace {

using ::testing::ElementsAre;

struct Element {
  std::string name;
  int order = 0;
  std::shared_ptr<std::vector<int>> shared;
  // The defaulted comparison compares the shared pointers themselves, not the vectors behind them.
  bool operator==(const Element&) const = default;
};

TEST(Slices, MapSlice) {
  std::vector<int> empty;
  auto mapped = MapSlice(empty, [](int v) { return std::to_string(v); });
  // The result's element type comes from the function's return type, so it is fixed at compile
  // time even when the list is empty.
  static_assert(std::is_same_v<decltype(mapped), std::vector<std::string>>);
  EXPECT_EQ(mapped.size(), 0u);
  EXPECT_THAT(MapSlice(std::vector<int>{1, 2, 3}, [](int v) { return v * 10; }),
              ElementsAre(10, 20, 30));

  std::vector<Element> list = {{"a", 1, nullptr}, {"b", 2, nullptr}};
  auto names = MapSlicePtr(list, [](Element& e) {
    e.order *= 2;
    return e.name;
  });
  EXPECT_THAT(names, ElementsAre("a", "b"));
  EXPECT_EQ(list[1].order, 4);  // the function saw the elements in place
}

TEST(Slices, SliceToMapKeepsTheLastElementOfAKey) {
  std::vector<Element> list = {{"a", 1, nullptr}, {"b", 2, nullptr}, {"a", 3, nullptr}};
  auto by_name = SliceToMap(list, [](const Element& e) { return e.name; });
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name.at("a").order, 3);
  EXPECT_EQ(by_name.at("b").order, 2);
}

TEST(Slices, FilterSlicePtrAliasesTheInput) {
  std::vector<Element> list = {{"a", 1, nullptr}, {"b", 2, nullptr}, {"c", 3, nullptr}};
  EXPECT_THAT(FilterSlice(std::vector<int>{5, 1, 4, 2}, [](int v) { return v > 1; }),
              ElementsAre(5, 4, 2));

  // The pointers refer to elements of the list, so they hold only while the list is not resized or
  // destroyed.
  auto odd = FilterSlicePtr(list, [](const Element& e) { return e.order % 2 == 1; });
  ASSERT_EQ(odd.size(), 2u);
  // Orders 1 and 3 are odd, so odd[1] is list[2].
  odd[1]->name = "changed";
  EXPECT_EQ(list[2].name, "changed");
  auto none = FilterSlicePtr(list, [](const Element&) { return false; });
  EXPECT_TRUE(none.empty());
}

TEST(Slices, FindAndContains) {
  std::vector<Element> list = {{"a", 1, nullptr}, {"b", 2, nullptr}, {"b", 3, nullptr}};
  // Two elements are named "b"; order 2 shows that the first one wins.
  EXPECT_EQ(FindInSlice(list, [](const Element& e) { return e.name == "b"; }).order, 2);
  // A miss gives a default element, which a caller cannot tell from a stored element that equals
  // it. The pointer form returns null instead.
  EXPECT_EQ(FindInSlice(list, [](const Element& e) { return e.name == "z"; }), Element{});

  Element* found = FindInSlicePtr(list, [](const Element& e) { return e.name == "b"; });
  ASSERT_EQ(found, &list[1]);
  found->order = 20;
  EXPECT_EQ(list[1].order, 20);
  EXPECT_EQ(FindInSlicePtr(list, [](const Element& e) { return e.order > 100; }), nullptr);

  EXPECT_TRUE(ContainsInSlicePtr(list, [](const Element& e) { return e.order == 3; }));
  EXPECT_FALSE(ContainsInSlicePtr(list, [](const Element& e) { return e.order == 4; }));
}

TEST(Slices, ReverseSliceLeavesTheInput) {
  std::vector<int> list = {1, 2, 3};
  EXPECT_THAT(ReverseSlice(list), ElementsAre(3, 2, 1));
  EXPECT_THAT(list, ElementsAre(1, 2, 3));
  EXPECT_TRUE(ReverseSlice(std::vector<int>{}).empty());
}

TEST(Slices, TextAndIntegerMembership) {
  // The literal is split after the escape because "d" is a hex digit and would otherwise be read
  // as part of it. The upper-case "D" in the table below needs the same split.
  const std::vector<std::string> list = {"Admin",
                                         "\xC3\x89"
                                         "diteur",
                                         "user"};
  struct Case {
    std::string text;
    bool exact, ignoring_case;
  } cases[] = {
      {"Admin", true, true},
      {"admin", false, true},
      {"\xC3\xA9"
       "DITEUR",
       false, true},
      {"Adm", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringInSlice(c.text, list), c.exact) << c.text;
    EXPECT_EQ(StringArrayContains(c.text, list), c.exact) << c.text;
    EXPECT_EQ(StringArrayContainsIgnoreCase(c.text, list), c.ignoring_case) << c.text;
  }
  EXPECT_TRUE(IntInSlice(204, {200, 201, 204}));
  EXPECT_FALSE(IntInSlice(404, {200, 201, 204}));
  EXPECT_FALSE(IntInSlice(0, {}));
}

TEST(Slices, ShadowCloneStructSharesReferences) {
  Element original{"a", 1, std::make_shared<std::vector<int>>(std::vector<int>{1})};
  Element copy = ShadowCloneStruct(original);
  // Equal because both records hold the same pointer; separately allocated vectors with equal
  // contents would compare unequal.
  EXPECT_EQ(copy, original);
  copy.name = "b";
  // The name belongs to the copy alone, but the vector is shared, so the 2 appears in the original
  // as well.
  copy.shared->push_back(2);
  EXPECT_EQ(original.name, "a");
  EXPECT_THAT(*original.shared, ElementsAre(1, 2));
}

}  // namespace
}  // namespace zandrel::utils

/*
 * Takes one list from empty to three messages and checks the joined text, its order and the thrown
 * type.
 */
#include "cmd/error_list.hpp"

#include <gtest/gtest.h>

namespace zandrel::cmd {
namespace {

TEST(Errors, CollectsAndJoinsMessages) {
  Errors errs = NewErrorList();
  EXPECT_TRUE(errs.IsEmpty());
  EXPECT_FALSE(errs.ToError().has_value());
  EXPECT_NO_THROW(errs.ThrowIfAny());

  errs.Add("a");
  Errors other;
  other.Add("b");
  other.Add("c");
  errs.AddErrors(other);
  // A null pointer selects the pointer overload and must leave the list unchanged.
  errs.AddErrors(nullptr);
  ASSERT_TRUE(errs.ToError().has_value());
  EXPECT_STREQ(errs.ToError()->what(), "a\nb\nc");
  EXPECT_NE(errs.ToError()->GetStack(), nullptr);
  EXPECT_THROW(errs.ThrowIfAny(), errors::ZandrelError);
}

}  // namespace
}  // namespace zandrel::cmd

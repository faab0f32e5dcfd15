/*
 * Makes 1000 ids, matches each against the lower-case version 4 form, and uses a set to show that
 * none repeats.
 */
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace brannow {
namespace {

TEST(UUID, IsVersion4InCanonicalForm) {
  // The third group starts with the version, 4, and the fourth with a variant digit from 8 to b.
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUIDv4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace brannow

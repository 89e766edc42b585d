#include "pg/role.h"

#include <gtest/gtest.h>

namespace dbsage::pg {
namespace {

// The grant test follows the server's own: from 15 on a predefined role
// counts only where its privileges are inherited, before any membership did.
TEST(DetectVisibilityStatement, GrantTestFollowsTheServerVersion) {
  const std::pair<ServerVersion, std::string> cases[] = {
      {{12, 0}, "MEMBER"}, {{14, 13}, "MEMBER"}, {{15, 0}, "USAGE"}, {{19, 0}, "USAGE"}};
  for (const auto &[version, mode] : cases) {
    SCOPED_TRACE(version.String());
    const Statement statement = DetectVisibilityStatement(version);
    ASSERT_EQ(statement.params.size(), 1u);
    EXPECT_EQ(statement.params[0].text(), mode);
  }
}

} // namespace
} // namespace dbsage::pg

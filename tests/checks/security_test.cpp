#include "checks/security.h"

#include <gtest/gtest.h>

#include "check_test_support.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

TEST(SuperuserCount, OneIsTheUsualInstallation) {
  struct Case {
    std::string label;
    std::int64_t count;
    std::optional<Finding> want;
  };
  const Case cases[] = {
      {"none visible", 0, std::nullopt},
      {"one", 1, std::nullopt},
      {"two", 2,
       Finding{Level::Warn,
               "Security",
               "2 superuser roles exist; minimize superuser accounts",
               "pg_roles shows 2 roles with the SUPERUSER attribute. Superusers bypass all access "
               "controls; each additional one is an unnecessary privilege escalation risk.",
               "Audit superuser roles and remove unnecessary grants. Use GRANT … WITH ADMIN OPTION "
               "or role memberships to delegate only the privileges actually needed.",
               docURL("/docs/current/role-attributes.html"),
               {}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingOf(evalSuperuserCount(c.count)), c.want);
  }
}

} // namespace
} // namespace dbsage::checks

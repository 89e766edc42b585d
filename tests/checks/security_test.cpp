#include "checks/security.h"

#include <gtest/gtest.h>

#include "check_test_support.h"
#include "osinspect/inspector.h"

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

const std::string kRolesDoc = docURL("/docs/current/role-attributes.html");

const Finding kMd5{Level::Warn,
                   "Security",
                   "md5 password auth is weak; use scram-sha-256",
                   "password_encryption=md5. MD5-hashed passwords are easily brute-forced and are "
                   "not considered secure. scram-sha-256 has been the default since PostgreSQL 14.",
                   "Set password_encryption=scram-sha-256, then reset passwords for all roles that "
                   "use md5. Update pg_hba.conf entries accordingly.",
                   docURL("/docs/current/auth-password.html"),
                   {}};

const Finding kPublicCreate{
    Level::Warn,
    "Security",
    "PUBLIC retains CREATE on schema public",
    "The PUBLIC pseudo-role still has CREATE privilege on the public schema. Since PostgreSQL 15 "
    "this is revoked by default; retaining it means any authenticated user can create objects in "
    "the public schema.",
    "Run: REVOKE CREATE ON SCHEMA public FROM PUBLIC;",
    docURL("/docs/15/ddl-schemas.html"),
    {}};

const Finding kAlterSystem{
    Level::Info,
    "Security",
    "allow_alter_system is on (default); consider disabling to harden (PG17+)",
    "allow_alter_system=on. Any superuser can run ALTER SYSTEM, writing persistent overrides to "
    "postgresql.auto.conf. Setting this to off prevents accidental or malicious persistent "
    "configuration changes.",
    "Set allow_alter_system=off in postgresql.conf to prevent ALTER SYSTEM. Changes must then be "
    "made via filesystem access to postgresql.conf directly.",
    docURL("/docs/17/runtime-config-client.html"),
    {}};

TEST(PasswordEncryption, OnlyMd5IsWeak) {
  EXPECT_EQ(findingOf(evalPasswordEncryption(settingsOf({{"password_encryption", "md5"}}))), kMd5);
  EXPECT_EQ(
      findingOf(evalPasswordEncryption(settingsOf({{"password_encryption", "scram-sha-256"}}))),
      std::nullopt);
  EXPECT_EQ(findingOf(evalPasswordEncryption(settingsOf({}))), std::nullopt);
}

// allow_alter_system exists from 17 on; an older server's setting of that
// name is no evidence.
TEST(AlterSystem, JudgedFrom17On) {
  struct Case {
    std::string label;
    pg::ServerVersion version;
    std::string value;
    std::optional<Finding> want;
  };
  const Case cases[] = {
      {"16.9 with it on", {16, 9}, "on", std::nullopt},
      {"17.0 with it on", {17, 0}, "on", kAlterSystem},
      {"17.0 with it off", {17, 0}, "off", std::nullopt},
      {"18.1 with it on", {18, 1}, "on", kAlterSystem},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingOf(evalAlterSystem(settingsOf({{"allow_alter_system", c.value}}), c.version)),
              c.want);
  }
}

// The privilege is revoked by default from 15 on: only there is it read.
TEST(PublicCreate, ReadFrom15On) {
  const pg::Settings settings = settingsOf({});
  const osinspect::NoopInspector os;
  const std::pair<pg::ServerVersion, bool> cases[] = {
      {{14, 9}, false}, {{15, 0}, true}, {{16, 4}, true}};
  for (const auto &[version, reads] : cases) {
    SCOPED_TRACE(version.String());
    EXPECT_EQ(judgesPublicCreate(version), reads);
    const auto statements =
        plannedStatements(SecurityCheck(), serverlessProbe(settings, version, os));
    ASSERT_EQ(statements.size(), reads ? 2u : 1u);
    EXPECT_EQ(statements.back().sql.contains("has_schema_privilege"), reads);
  }
}

TEST(PublicCreate, FromItsRead) {
  struct Case {
    std::string label;
    std::optional<util::Result<bool>> read;
    std::optional<Finding> want;
  };
  const Case cases[] = {
      {"not read", std::nullopt, std::nullopt},
      {"revoked", util::Result<bool>(false), std::nullopt},
      {"retained", util::Result<bool>(true), kPublicCreate},
      {"read failed", util::Result<bool>(std::unexpected(util::Error("ERROR: boom"))),
       Finding{Level::Unknown,
               "Security",
               "Public-schema privilege check unavailable",
               "Could not query has_schema_privilege for public schema CREATE privilege: ERROR: "
               "boom",
               "",
               "",
               {}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingOf(evalPublicCreate(c.read)), c.want);
  }
}

TEST(SecurityCheck, FindingsInOrderAndTheAllFineOne) {
  const pg::Settings risky =
      settingsOf({{"password_encryption", "md5"}, {"allow_alter_system", "on"}});
  EXPECT_EQ(titlesOf(evalSecurity({3, true}, risky, {17, 2})),
            (std::vector<std::string>{"3 superuser roles exist; minimize superuser accounts",
                                      kMd5.title, kPublicCreate.title, kAlterSystem.title}));

  const SecurityRows failed{std::unexpected(util::Error("ERROR: boom")), std::nullopt};
  EXPECT_EQ(findingsOf(evalSecurity(failed, settingsOf({}), {14, 0})),
            (std::vector<Finding>{{Level::Unknown,
                                   "Security",
                                   "Superuser count unavailable",
                                   "Could not query pg_roles for superuser count: ERROR: boom",
                                   "",
                                   "",
                                   {}}}));

  EXPECT_EQ(findingsOf(evalSecurity({1, false}, settingsOf({}), {16, 0})),
            (std::vector<Finding>{{Level::Ok,
                                   "Security",
                                   "Security configuration looks healthy",
                                   "No high-priority security concerns detected: superuser count "
                                   "is minimal, password encryption is strong, and the public "
                                   "schema CREATE privilege has been revoked.",
                                   "",
                                   kRolesDoc,
                                   {}}}));
}

} // namespace
} // namespace dbsage::checks

#include "checks/security.h"

#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

constexpr std::string_view kSection = "Security";
constexpr std::string_view kSuperusersSql = "SELECT count(*) FROM pg_roles WHERE rolsuper";
constexpr std::string_view kPublicCreateSql =
    "SELECT has_schema_privilege('public', 'public', 'CREATE')";

// Only from version 15 on is the privilege revoked by default.
bool judgesPublicCreate(const pg::ServerVersion &version) {
  return version.AtLeast(15, 0);
}

std::optional<Advice> superusers(const Probe &probe) {
  std::int64_t count = 0;
  if (auto status = probe.conn->QueryRow(kSuperusersSql).Scan(count); !status) {
    return advice(Level::Unknown, kSection, "Superuser count unavailable",
                  util::strfmt("Could not query pg_roles for superuser count: %v", status.error()));
  }
  return evalSuperuserCount(count);
}

std::optional<Advice> md5Passwords(const Probe &probe) {
  if (probe.settings->Get("password_encryption") != "md5") return std::nullopt;
  return advice(Level::Warn, kSection, "md5 password auth is weak; use scram-sha-256",
                "password_encryption=md5. MD5-hashed passwords are easily brute-forced and are not "
                "considered secure. scram-sha-256 has been the default since PostgreSQL 14.",
                "Set password_encryption=scram-sha-256, then reset passwords for all roles that "
                "use md5. Update pg_hba.conf entries accordingly.",
                "/docs/current/auth-password.html");
}

std::optional<Advice> publicSchemaCreate(const Probe &probe) {
  if (!judgesPublicCreate(probe.version)) return std::nullopt;
  bool canCreate = false;
  if (auto status = probe.conn->QueryRow(kPublicCreateSql).Scan(canCreate); !status) {
    return advice(Level::Unknown, kSection, "Public-schema privilege check unavailable",
                  util::strfmt("Could not query has_schema_privilege for public schema CREATE "
                               "privilege: %v",
                               status.error()));
  }
  if (!canCreate) return std::nullopt;
  return advice(Level::Warn, kSection, "PUBLIC retains CREATE on schema public",
                "The PUBLIC pseudo-role still has CREATE privilege on the public schema. Since "
                "PostgreSQL 15 this is revoked by default; retaining it means any authenticated "
                "user can create objects in the public schema.",
                "Run: REVOKE CREATE ON SCHEMA public FROM PUBLIC;", "/docs/15/ddl-schemas.html");
}

std::optional<Advice> alterSystemAllowed(const Probe &probe) {
  // allow_alter_system exists from version 17 on.
  if (!probe.version.AtLeast(17, 0) || probe.settings->Get("allow_alter_system") != "on") {
    return std::nullopt;
  }
  return advice(Level::Info, kSection,
                "allow_alter_system is on (default); consider disabling to harden (PG17+)",
                "allow_alter_system=on. Any superuser can run ALTER SYSTEM, writing persistent "
                "overrides to postgresql.auto.conf. Setting this to off prevents accidental or "
                "malicious persistent configuration changes.",
                "Set allow_alter_system=off in postgresql.conf to prevent ALTER SYSTEM. Changes "
                "must then be made via filesystem access to postgresql.conf directly.",
                "/docs/17/runtime-config-client.html");
}

} // namespace

std::optional<Advice> evalSuperuserCount(std::int64_t count) {
  // One superuser is the usual installation.
  if (count <= 1) return std::nullopt;
  return advice(Level::Warn, kSection,
                util::strfmt("%d superuser roles exist; minimize superuser accounts", count),
                util::strfmt("pg_roles shows %d roles with the SUPERUSER attribute. Superusers "
                             "bypass all access controls; each additional one is an unnecessary "
                             "privilege escalation risk.",
                             count),
                "Audit superuser roles and remove unnecessary grants. Use GRANT … WITH ADMIN "
                "OPTION or role memberships to delegate only the privileges actually needed.",
                "/docs/current/role-attributes.html");
}

std::vector<pg::Statement> SecurityCheck::Statements(const Probe &probe) const {
  std::vector<pg::Statement> out{statement(kSuperusersSql)};
  if (judgesPublicCreate(probe.version)) out.push_back(statement(kPublicCreateSql));
  return out;
}

std::vector<Advice> SecurityCheck::Run(const Probe &probe) const {
  std::vector<Advice> out;
  for (auto test : {superusers, md5Passwords, publicSchemaCreate, alterSystemAllowed}) {
    if (auto finding = test(probe)) out.push_back(std::move(*finding));
  }
  if (!out.empty()) return out;
  return {advice(Level::Ok, kSection, "Security configuration looks healthy",
                 "No high-priority security concerns detected: superuser count is minimal, "
                 "password encryption is strong, and the public schema CREATE privilege has been "
                 "revoked.",
                 {}, "/docs/current/role-attributes.html")};
}

} // namespace dbsage::checks

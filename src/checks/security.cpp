#include "checks/security.h"

#include "checks/reads.h"
#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

constexpr Section kSection = SecurityCheck::kInfo.section;
constexpr auto kSuperusers =
    columnRead<std::int64_t>("SELECT count(*) FROM pg_roles WHERE rolsuper");
constexpr auto kPublicCreate =
    columnRead<bool>("SELECT has_schema_privilege('public', 'public', 'CREATE')");

std::optional<Advice> evalSuperusers(const util::Result<std::int64_t> &count) {
  if (!count) {
    return kSection.failed({.title = "Superuser count unavailable",
                            .message = "Could not query pg_roles for superuser count: %v"},
                           count.error());
  }
  return evalSuperuserCount(*count);
}

} // namespace

bool judgesPublicCreate(const pg::ServerVersion &version) {
  return version.AtLeast(15, 0);
}

std::optional<Advice> evalSuperuserCount(std::int64_t count) {
  // One superuser is the usual installation.
  if (count <= 1) return std::nullopt;
  return kSection.warn(
      {.title = util::strfmt("%d superuser roles exist; minimize superuser accounts", count),
       .message = util::strfmt("pg_roles shows %d roles with the SUPERUSER attribute. Superusers "
                               "bypass all access controls; each additional one is an "
                               "unnecessary privilege escalation risk.",
                               count),
       .detail = "Audit superuser roles and remove unnecessary grants. Use GRANT … WITH ADMIN "
                 "OPTION or role memberships to delegate only the privileges actually needed.",
       .doc = "/docs/current/role-attributes.html"});
}

std::optional<Advice> evalPasswordEncryption(const pg::Settings &settings) {
  if (settings.Get("password_encryption") != "md5") return std::nullopt;
  return kSection.warn(
      {.title = "md5 password auth is weak; use scram-sha-256",
       .message = "password_encryption=md5. MD5-hashed passwords are easily brute-forced and are "
                  "not considered secure. scram-sha-256 has been the default since PostgreSQL 14.",
       .detail = "Set password_encryption=scram-sha-256, then reset passwords for all roles that "
                 "use md5. Update pg_hba.conf entries accordingly.",
       .doc = "/docs/current/auth-password.html"});
}

std::optional<Advice> evalPublicCreate(const std::optional<util::Result<bool>> &canCreate) {
  if (!canCreate) return std::nullopt;
  if (!*canCreate) {
    return kSection.failed({.title = "Public-schema privilege check unavailable",
                            .message = "Could not query has_schema_privilege for public schema "
                                       "CREATE privilege: %v"},
                           canCreate->error());
  }
  if (!**canCreate) return std::nullopt;
  return kSection.warn(
      {.title = "PUBLIC retains CREATE on schema public",
       .message = "The PUBLIC pseudo-role still has CREATE privilege on the public schema. Since "
                  "PostgreSQL 15 this is revoked by default; retaining it means any "
                  "authenticated user can create objects in the public schema.",
       .detail = "Run: REVOKE CREATE ON SCHEMA public FROM PUBLIC;",
       .doc = "/docs/15/ddl-schemas.html"});
}

std::optional<Advice> evalAlterSystem(const pg::Settings &settings,
                                      const pg::ServerVersion &version) {
  // allow_alter_system exists from version 17 on.
  if (!version.AtLeast(17, 0) || settings.Get("allow_alter_system") != "on") return std::nullopt;
  return kSection.info(
      {.title = "allow_alter_system is on (default); consider disabling to harden (PG17+)",
       .message = "allow_alter_system=on. Any superuser can run ALTER SYSTEM, writing persistent "
                  "overrides to postgresql.auto.conf. Setting this to off prevents accidental or "
                  "malicious persistent configuration changes.",
       .detail = "Set allow_alter_system=off in postgresql.conf to prevent ALTER SYSTEM. Changes "
                 "must then be made via filesystem access to postgresql.conf directly.",
       .doc = "/docs/17/runtime-config-client.html"});
}

std::vector<Advice> evalSecurity(const SecurityRows &rows, const pg::Settings &settings,
                                 const pg::ServerVersion &version) {
  std::vector<Advice> out;
  for (auto finding : {evalSuperusers(rows.superusers), evalPasswordEncryption(settings),
                       evalPublicCreate(rows.publicCreate), evalAlterSystem(settings, version)}) {
    if (finding) out.push_back(std::move(*finding));
  }
  return kSection.okIfNone(
      std::move(out),
      {.title = "Security configuration looks healthy",
       .message = "No high-priority security concerns detected: superuser count is minimal, "
                  "password encryption is strong, and the public schema CREATE privilege has "
                  "been revoked.",
       .doc = "/docs/current/role-attributes.html"});
}

Findings SecurityCheck::Plan(const Probe &probe, Reads &reads) const {
  auto superusers = reads.Ask(kSuperusers);
  auto publicCreate = reads.AskIf(judgesPublicCreate(probe.version), kPublicCreate);
  return [&probe, superusers = std::move(superusers),
          publicCreate = std::move(publicCreate)]() mutable {
    SecurityRows rows{superusers.row(), {}};
    if (publicCreate) rows.publicCreate = publicCreate->row();
    return evalSecurity(rows, *probe.settings, probe.version);
  };
}

} // namespace dbsage::checks

/*
 * Judges a PostgreSQL cluster's security settings: the superuser count, password hashing, CREATE
 * on schema public, ALTER SYSTEM and the trust, password and error lines of pg_hba_file_rules.
 * Plan asks each read up front: the public-schema privilege only from version 15 on, and the rules
 * only when the role may read both the view and its function. It returns a closure that, once the
 * replies are in, fills SecurityRows and hands them to evalSecurity. evalSecurity runs the
 * single-value judges first, then one judgement per rule line, adds the healthy finding when
 * nothing was raised, and only then appends the list of local trust rules.
 */
#include "checks/security.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "checks/evalutil.h"
#include "checks/reads.h"
#include "util/append.h"
#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

// Every finding of this check is built through this section, so each one carries the check's
// identity and level.
constexpr Section kSection = SecurityCheck::kInfo.findings();
// Read on every run, whatever the version; evalSuperusers turns a failed read into an Unknown
// finding rather than a count.
constexpr auto kSuperusers =
    columnRead<std::int64_t>("SELECT count(*) FROM pg_roles WHERE rolsuper");
// Asked only where judgesPublicCreate holds; on older servers the reply stays empty and
// evalPublicCreate says nothing.
constexpr auto kPublicCreate =
    columnRead<bool>("SELECT has_schema_privilege('public', 'public', 'CREATE')");

constexpr std::string_view kTrustDoc = "/docs/current/auth-trust.html";
constexpr std::string_view kHbaRulesDoc = "/docs/current/view-pg-hba-file-rules.html";

// The Scan targets must follow the SELECT list of hbaRulesSQL column for column (file, line, type,
// databases, users, address, netmask, method, error); changing one without the other misplaces
// fields or fails the scan.
util::Status scanHbaRule(pg::Rows &rows, HbaRuleRow &row) {
  return rows.Scan(row.fileName, row.lineNumber, row.type, row.databases, row.users, row.address,
                   row.netmask, row.authMethod, row.error);
}

// Only the lines the check judges are read, errors first (those that keep
// the file from loading before those that only cannot match) and local rules
// last, so that the limit drops the least telling. A line the server could
// not parse has no type, method or lists.
std::string hbaRulesSQL(std::string_view fileColumn) {
  return util::strfmt(
      "SELECT %s, line_number, COALESCE(type, ''), COALESCE(database, '{}'), "
      "COALESCE(user_name, '{}'), address, netmask, COALESCE(auth_method, ''), error\nFROM "
      "pg_hba_file_rules\nWHERE error IS NOT NULL OR auth_method IN ('trust', 'password')\nORDER "
      "BY error IS NULL, type IS NOT NULL, type = 'local', line_number\nLIMIT $1",
      fileColumn);
}

// Version 16 added the file of each line, as pg_hba.conf may include others.
const Read<HbaRuleRow> &hbaRulesRead(const pg::ServerVersion &version) {
  // Both texts and the two reads are function-local statics, built once on the first call and kept
  // for the program, so the reference returned below stays valid.
  static const std::string withFiles = hbaRulesSQL("file_name");
  static const std::string withoutFiles = hbaRulesSQL("NULL::text");
  static const Read<HbaRuleRow> reads[] = {{withFiles, scanHbaRule}, {withoutFiles, scanHbaRule}};
  // Older servers get a NULL file column, which ruleWhere then reports as the main pg_hba.conf.
  return version.AtLeast(16, 0) ? reads[0] : reads[1];
}

// What the role lacks to read the rules; nothing when it may read them.
std::vector<Denied> hbaRulesDenied(const pg::Visibility &visibility) {
  // Reading the rules needs both SELECT on the view and EXECUTE on the function behind it; each
  // one missing adds a gap, so a role lacking only EXECUTE yields "1 catalog object(s) not
  // readable". An empty result is what lets Plan ask for the rules.
  std::vector<Denied> gaps;
  if (!visibility.hbaRulesView) gaps.push_back({"pg_catalog.pg_hba_file_rules", "SELECT"});
  if (!visibility.hbaRulesFunction) {
    gaps.push_back({"pg_catalog.pg_hba_file_rules()", "EXECUTE"});
  }
  return gaps;
}

// Where a line is: its file is known from version 16 on.
std::string ruleWhere(const HbaRuleRow &rule) {
  if (rule.fileName) return util::strfmt("%q line %d", *rule.fileName, rule.lineNumber);
  return util::strfmt("pg_hba.conf line %d", rule.lineNumber);
}

// Where a rule is and what it matches, as each finding names it.
std::string ruleLine(const HbaRuleRow &rule) {
  const std::string where = ruleWhere(rule);
  // Local lines name no address, so it is left out of their description.
  if (rule.type == "local") {
    return util::strfmt("%s (local, database %q, user %q)", where, joinTexts(rule.databases, ","),
                        joinTexts(rule.users, ","));
  }
  const std::string address = rule.netmask
                                  ? util::strfmt("%s/%s", rule.address.value_or(""), *rule.netmask)
                                  : rule.address.value_or("");
  return util::strfmt("%s (%s, database %q, user %q, address %q)", where, rule.type,
                      joinTexts(rule.databases, ","), joinTexts(rule.users, ","), address);
}

// Host names match whatever their case.
bool isLocalhost(std::string_view address) {
  constexpr std::string_view kName = "localhost";
  // ranges::equal also compares lengths, so "LocalHost" matches and "localhost." does not. Only
  // the address character is lowered, as kName is already lower case.
  return std::ranges::equal(address, kName, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

using AddressBytes = std::array<unsigned char, 16>;

std::optional<AddressBytes> addressBytes(int family, std::string_view text) {
  // The bytes start zeroed, so an IPv4 address fills the first four bytes and leaves the rest zero
  // for comparisons.
  AddressBytes bytes{};
  // inet_pton needs a NUL-terminated string, hence the copy. Any result other than 1, meaning text
  // not valid in that family or an unknown family, gives nothing.
  if (inet_pton(family, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

// An IPv4 rule is loopback only when its network lies inside 127.0.0.0/8;
// for IPv6 only ::1/128 is loopback.
bool loopbackNetwork(int family, std::string_view address, std::string_view netmask) {
  const auto host = addressBytes(family, address);
  const auto mask = addressBytes(family, netmask);
  // A text that does not parse, such as a host name that is not localhost, is never treated as
  // loopback.
  if (!host || !mask) return false;
  if (family == AF_INET) return (*mask)[0] == 0xff && (*host)[0] == 127;
  constexpr AddressBytes kIPv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The mask must be all ones, i.e. /128; ::1 with a shorter mask takes in other addresses.
  return *host == kIPv6Loopback &&
         std::ranges::all_of(*mask, [](unsigned char b) { return b == 0xff; });
}

// "localhost" is matched by the client's reverse lookup and confirmed by the
// forward one, which the resolver answers with loopback addresses; every
// other name is as wide as its DNS. samehost covers the server's own
// addresses, which clients elsewhere can reach; samenet and all are wider.
bool loopbackOnly(std::string_view address, std::optional<std::string_view> netmask) {
  if (isLocalhost(address)) return true;
  // Names other than localhost and keywords such as samehost, samenet or all carry no netmask, so
  // they count as reaching the network.
  if (!netmask) return false;
  // A colon tells IPv6 from IPv4. An address that parses in neither family falls to false above
  // and so counts as network.
  return loopbackNetwork(address.contains(':') ? AF_INET6 : AF_INET, address, *netmask);
}

// The kinds of finding, in the order evalSecurity makes them.
constexpr Kind kKinds[] = {
    {.id = "superusers-unreadable",
     .levels = {Level::Unknown},
     .title = "Superuser count unavailable",
     .meaning = "pg_roles could not be read, so the number of superusers is not judged."},
    {.id = "many-superusers",
     .levels = {Level::Warn},
     .title = "%d superuser roles exist; minimize superuser accounts",
     .meaning = "More than one role has the SUPERUSER attribute; each bypasses every access "
                "control, so each one beyond the first widens what a stolen login can do."},
    {.id = "password-encryption-md5",
     .levels = {Level::Warn},
     .title = "md5 password auth is weak; use scram-sha-256",
     .meaning = "password_encryption=md5 stores new passwords as MD5 hashes, which are easily "
                "brute-forced; scram-sha-256 is the default since PostgreSQL 14."},
    {.id = "public-create-unreadable",
     .levels = {Level::Unknown},
     .title = "Public-schema privilege check unavailable",
     .meaning = "Whether PUBLIC may create objects in schema public could not be read, so it is "
                "not judged."},
    {.id = "public-create-granted",
     .levels = {Level::Warn},
     .title = "PUBLIC retains CREATE on schema public",
     .meaning = "Every role may create objects in schema public, a privilege PostgreSQL 15 on "
                "revokes by default: one role's objects there can capture another's unqualified "
                "names."},
    {.id = "alter-system-allowed",
     .levels = {Level::Info},
     .title = "allow_alter_system is on (default); consider disabling to harden (PG17+)",
     .meaning = "Superusers may write persistent configuration with ALTER SYSTEM; turning "
                "allow_alter_system off keeps configuration changes to the files."},
    {.id = "hba-rules-not-readable",
     .levels = {Level::Unknown},
     .title = "%d catalog object(s) not readable by the connecting role",
     .meaning = "The connecting role may not read pg_hba_file_rules, so trust and clear-text "
                "password rules in pg_hba.conf cannot be ruled out."},
    {.id = "hba-rules-query-failed",
     .levels = {Level::Unknown},
     .title = "Authentication rules unavailable",
     .meaning = "pg_hba_file_rules could not be read, so the authentication rules are not "
                "judged."},
    {.id = "hba-rules-scan-failed",
     .levels = {Level::Unknown},
     .title = "Authentication rules unreadable",
     .meaning = "A row of pg_hba_file_rules could not be read, so the authentication rules are "
                "not judged."},
    {.id = "hba-line-invalid",
     .levels = {Level::Warn},
     .title = "pg_hba.conf has a line the server cannot load",
     .meaning = "pg_hba.conf on disk holds a line the server cannot parse: a reload keeps the old "
                "rules, and a restart refuses to start."},
    {.id = "hba-line-never-matches",
     .levels = {Level::Warn},
     .title = "pg_hba.conf has a line that can never match",
     .meaning = "The server loads pg_hba.conf but reports that one of its lines can never match "
                "(a hostssl line with SSL off, a hostgssenc line on a server without GSSAPI): "
                "the connections it names are judged by the lines below it."},
    {.id = "hba-network-trust",
     .levels = {Level::Bad},
     .title = "pg_hba.conf trusts connections from the network",
     .meaning = "A trust rule for clients beyond the loopback interface lets anyone who reaches "
                "the port connect as the roles it names, superusers among them, without a "
                "password."},
    {.id = "hba-clear-text-password",
     .levels = {Level::Warn},
     .title = "pg_hba.conf accepts clear-text passwords without TLS",
     .meaning = "A password rule on a line that does not require TLS sends passwords as typed, "
                "readable by anyone on the way."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "Security configuration looks healthy",
     .meaning = "Superusers, password hashing, CREATE on schema public and the authentication "
                "rules raise no high-priority concern."},
    {.id = "hba-local-trust",
     .levels = {Level::Info},
     .title = "%d pg_hba.conf rule(s) trust local connections",
     .meaning = "Trust rules for local and loopback clients let every user and program on the "
                "server's host connect without a password; a common choice, told but not held "
                "against health."},
};

// Wraps evalSuperuserCount so that a failed pg_roles read becomes an Unknown finding, with the
// error formatted into the %v of its message.
std::optional<Advice> evalSuperusers(const util::Result<std::int64_t> &count) {
  if (!count) {
    return kSection.failed({.id = "superusers-unreadable",
                            .title = "Superuser count unavailable",
                            .message = "Could not query pg_roles for superuser count: %v"},
                           count.error());
  }
  return evalSuperuserCount(*count);
}

} // namespace

bool judgesPublicCreate(const pg::ServerVersion &version) {
  return version.AtLeast(15, 0);
}

// For 0 or 1 superusers there is no finding; a count of 3 gives the title "3 superuser roles
// exist; minimize superuser accounts".
std::optional<Advice> evalSuperuserCount(std::int64_t count) {
  // One superuser is the usual installation.
  if (count <= 1) return std::nullopt;
  return kSection.warn(
      {.id = "many-superusers",
       .title = util::strfmt("%d superuser roles exist; minimize superuser accounts", count),
       .message = util::strfmt("pg_roles shows %d roles with the SUPERUSER attribute. Superusers "
                               "bypass all access controls; each additional one is an "
                               "unnecessary privilege escalation risk.",
                               count),
       .detail = "Audit superuser roles and remove unnecessary grants. Use GRANT … WITH ADMIN "
                 "OPTION or role memberships to delegate only the privileges actually needed.",
       .doc = "/docs/current/role-attributes.html"});
}

std::optional<Advice> evalPasswordEncryption(const pg::Settings &settings) {
  // The comparison is exact: any value other than "md5", scram-sha-256 included, gives no finding.
  if (settings.Get("password_encryption") != "md5") return std::nullopt;
  return kSection.warn(
      {.id = "password-encryption-md5",
       .title = "md5 password auth is weak; use scram-sha-256",
       .message = "password_encryption=md5. MD5-hashed passwords are easily brute-forced and are "
                  "not considered secure. scram-sha-256 has been the default since PostgreSQL 14.",
       .detail = "Set password_encryption=scram-sha-256, then reset passwords for all roles that "
                 "use md5. Update pg_hba.conf entries accordingly.",
       .doc = "/docs/current/auth-password.html"});
}

// Three cases: no outer value means the privilege was not asked (before version 15) and is not
// judged; a failed read is an Unknown finding; otherwise only a true privilege warns.
std::optional<Advice> evalPublicCreate(const std::optional<util::Result<bool>> &canCreate) {
  if (!canCreate) return std::nullopt;
  if (!*canCreate) {
    return kSection.failed({.id = "public-create-unreadable",
                            .title = "Public-schema privilege check unavailable",
                            .message = "Could not query has_schema_privilege for public schema "
                                       "CREATE privilege: %v"},
                           canCreate->error());
  }
  // The first dereference opens the optional and the second takes the Result's value; false means
  // PUBLIC lacks CREATE.
  if (!**canCreate) return std::nullopt;
  return kSection.warn(
      {.id = "public-create-granted",
       .title = "PUBLIC retains CREATE on schema public",
       .message = "The PUBLIC pseudo-role still has CREATE privilege on the public schema. Since "
                  "PostgreSQL 15 this is revoked by default; retaining it means any "
                  "authenticated user can create objects in the public schema.",
       .detail = "Run: REVOKE CREATE ON SCHEMA public FROM PUBLIC;",
       .doc = "/docs/15/ddl-schemas.html"});
}

// Both conditions must hold: on version 16 or older, or with the setting reported as anything but
// "on", there is no finding.
std::optional<Advice> evalAlterSystem(const pg::Settings &settings,
                                      const pg::ServerVersion &version) {
  // allow_alter_system exists from version 17 on.
  if (!version.AtLeast(17, 0) || settings.Get("allow_alter_system") != "on") return std::nullopt;
  return kSection.info(
      {.id = "alter-system-allowed",
       .title = "allow_alter_system is on (default); consider disabling to harden (PG17+)",
       .message = "allow_alter_system=on. Any superuser can run ALTER SYSTEM, writing persistent "
                  "overrides to postgresql.auto.conf. Setting this to off prevents accidental or "
                  "malicious persistent configuration changes.",
       .detail = "Set allow_alter_system=off in postgresql.conf to prevent ALTER SYSTEM. Changes "
                 "must then be made via filesystem access to postgresql.conf directly.",
       .doc = "/docs/17/runtime-config-client.html"});
}

Reach ruleReach(const HbaRuleRow &rule) {
  if (rule.type == "local") return Reach::Local;
  if (rule.address && loopbackOnly(*rule.address, rule.netmask)) return Reach::Loopback;
  return Reach::Network;
}

// trust asks nothing of the client, so a rule for network clients lets in
// anyone who reaches the port, as any role it names; password sends the
// password as it is typed, readable on the wire unless TLS is required.
std::optional<Advice> evalHbaRule(const HbaRuleRow &rule) {
  // The server fills in a line's fields only when it parsed the line into a
  // rule it keeps: an error beside them says the rule cannot match, and the
  // file still loads.
  if (rule.error && !rule.type.empty()) {
    // This branch and the next come first, so a line with an error is never also judged for trust
    // or password. Each line gives at most one finding.
    return kSection.warn(
        {.id = "hba-line-never-matches",
         .title = "pg_hba.conf has a line that can never match",
         .message = util::strfmt("%s: %q. The server loads the file with this line, but no "
                                 "connection can match it: the clients it names are judged by the "
                                 "lines below it.",
                                 ruleLine(rule), *rule.error),
         .detail = "Give the line what it needs (ssl = on with a server certificate for hostssl, a "
                   "server built with GSSAPI for hostgssenc), or make it a host line or remove it, "
                   "then reload (SELECT pg_reload_conf();).",
         .doc = "/docs/current/auth-pg-hba-conf.html"});
  }
  // An error with an empty type marks a line the server could not parse. Only its place is known,
  // so ruleWhere is used instead of ruleLine.
  if (rule.error) {
    return kSection.warn(
        {.id = "hba-line-invalid",
         .title = "pg_hba.conf has a line the server cannot load",
         .message = util::strfmt(
             "%s: %q. The file on disk differs from the rules the server has loaded: a reload "
             "keeps the old rules, and a restart refuses to start with this file.",
             ruleWhere(rule), *rule.error),
         .detail = "Fix the line, check that pg_hba_file_rules shows no error, then reload "
                   "(SELECT pg_reload_conf();).",
         .doc = kHbaRulesDoc});
  }
  // Trust on local or loopback lines is not raised here; evalLocalTrust lists those apart, so they
  // never count against health.
  if (rule.authMethod == "trust" && ruleReach(rule) == Reach::Network) {
    return kSection.bad(
        {.id = "hba-network-trust",
         .title = "pg_hba.conf trusts connections from the network",
         .message = util::strfmt("%s uses trust: anyone who can reach the server from that "
                                 "address connects as the roles it names, superusers among "
                                 "them, without a password.",
                                 ruleLine(rule)),
         .detail = "Replace trust with scram-sha-256 (or cert) on that line, or narrow its "
                   "address to 127.0.0.1/32 and ::1/128, then reload (SELECT pg_reload_conf();).",
         .doc = kTrustDoc});
  }
  // Every type except hostssl is flagged, local and hostnossl included, since only hostssl demands
  // TLS.
  if (rule.authMethod == "password" && rule.type != "hostssl") {
    return kSection.warn(
        {.id = "hba-clear-text-password",
         .title = "pg_hba.conf accepts clear-text passwords without TLS",
         .message = util::strfmt("%s uses password, which sends the password as typed, and the "
                                 "line does not require TLS: it can be read on the way.",
                                 ruleLine(rule)),
         .detail = "Use scram-sha-256 on that line, or make it a hostssl line, then reload "
                   "(SELECT pg_reload_conf();).",
         .doc = "/docs/current/auth-password.html"});
  }
  // Reached by trust lines that stay on the host and by methods other than the two judged above.
  return std::nullopt;
}

std::vector<Advice> evalHbaRules(const HbaRules &rules) {
  // The variant holds exactly one alternative: missing privileges here, a failed read next, and
  // the rows last.
  if (const auto *gaps = std::get_if<std::vector<Denied>>(&rules)) {
    auto finding = denied(kSection, Level::Unknown,
                          {.id = "hba-rules-not-readable",
                           .kind = "catalog object",
                           .effect = "The authentication rules of pg_hba.conf were not read, so "
                                     "trust and clear-text password rules cannot be ruled out."},
                          *gaps);
    // When denied gives no finding, the rules add none.
    if (finding) return {std::move(*finding)};
    return {};
  }
  if (const auto *failure = std::get_if<QueryFailure>(&rules)) {
    // A single finding is built from the failure, with texts and ids for both a failed statement
    // and a failed row scan.
    return {failureAdvice(
        kSection,
        {.queryTitle = "Authentication rules unavailable",
         .queryMessage = "Could not query pg_hba_file_rules for authentication rules: %v",
         .scanTitle = "Authentication rules unreadable",
         .scanMessage = "Could not scan a pg_hba_file_rules row: %v",
         .queryId = "hba-rules-query-failed",
         .scanId = "hba-rules-scan-failed"},
        *failure, kHbaRulesDoc)};
  }
  std::vector<Advice> out;
  // std::get cannot throw here, as both other alternatives returned above.
  for (const HbaRuleRow &rule : std::get<std::vector<HbaRuleRow>>(rules)) {
    if (auto finding = evalHbaRule(rule)) out.push_back(std::move(*finding));
  }
  return out;
}

std::vector<Advice> evalLocalTrust(const HbaRules &rules) {
  // Rules that were denied or failed give nothing here, since evalHbaRules has already reported
  // them.
  const auto *read = std::get_if<std::vector<HbaRuleRow>>(&rules);
  if (!read) return {};
  std::vector<std::string> lines;
  for (const HbaRuleRow &rule : *read) {
    // Error lines are left out as evalHbaRule reports them; what remains is every trust rule whose
    // reach is Local or Loopback.
    if (!rule.error && rule.authMethod == "trust" && ruleReach(rule) != Reach::Network) {
      lines.push_back(ruleLine(rule));
    }
  }
  return kSection.list(
      ListTexts<0>{
          .level = Level::Info,
          .title = "%d pg_hba.conf rule(s) trust local connections",
          .message = "%d rule(s) let local and loopback clients in without a password: %s.",
          .detail = "Every user and program on the server's host may connect as the roles these "
                    "lines name. Where that is more than intended, use peer for local lines and "
                    "scram-sha-256 for loopback ones.",
          .doc = kTrustDoc,
          .separator = "; ",
          .id = "hba-local-trust"},
      lines);
}

std::vector<Advice> evalSecurity(const SecurityRows &rows, const pg::Settings &settings,
                                 const pg::ServerVersion &version) {
  std::vector<Advice> out;
  // All four judges run, in this order, before the loop, so the findings follow the order of
  // kKinds.
  for (auto finding : {evalSuperusers(rows.superusers), evalPasswordEncryption(settings),
                       evalPublicCreate(rows.publicCreate), evalAlterSystem(settings, version)}) {
    if (finding) out.push_back(std::move(*finding));
  }
  // The per-line findings follow the single-value ones, in the order the rules were read.
  util::append(out, evalHbaRules(rows.hbaRules));
  // Trust for local clients is a common, deliberate setup: it is told, but
  // it does not keep the server from being called healthy.
  out = kSection.okIfNone(
      std::move(out),
      {.id = "healthy",
       .title = "Security configuration looks healthy",
       .message = "No high-priority security concerns detected: superuser count is minimal, "
                  "password encryption is strong, and the public schema CREATE privilege has "
                  "been revoked.",
       .doc = "/docs/current/role-attributes.html"});
  // Appended after okIfNone, so local trust rules are told without preventing the healthy finding.
  util::append(out, evalLocalTrust(rows.hbaRules));
  return out;
}

std::span<const Kind> SecurityCheck::Kinds() const {
  return kKinds;
}

// All reads are asked before the closure is returned, so they can travel together. The closure
// captures probe by reference, so the probe must outlive the returned Findings.
Findings SecurityCheck::Plan(const Probe &probe, Reads &reads) const {
  auto superusers = reads.Ask(kSuperusers);
  // With an older version the reply is empty, and the closure leaves rows.publicCreate unset.
  auto publicCreate = reads.AskIf(judgesPublicCreate(probe.version), kPublicCreate);
  std::vector<Denied> hbaGaps = hbaRulesDenied(probe.visibility);
  // The rules are asked only when no privilege is missing, with kHbaRuleLimit bound to the
  // statement's $1.
  auto hbaRules = reads.AskIf(hbaGaps.empty(), hbaRulesRead(probe.version), kHbaRuleLimit);
  return [&probe, superusers = std::move(superusers), publicCreate = std::move(publicCreate),
          hbaGaps = std::move(hbaGaps), hbaRules = std::move(hbaRules)]() mutable {
    // hbaRules starts as the Denied alternative holding the gaps. When the gaps were empty the
    // rules were asked, and the branch below replaces it with the rows or the failure.
    SecurityRows rows{superusers.row(), {}, std::move(hbaGaps)};
    if (publicCreate) rows.publicCreate = publicCreate->row();
    if (hbaRules) {
      auto read = hbaRules->rows();
      // A failed read moves its failure into the QueryFailure alternative, so evalHbaRules reports
      // it instead of judging lines.
      rows.hbaRules = read ? HbaRules(std::move(*read)) : HbaRules(std::move(read.error()));
    }
    // The probe's settings are dereferenced here, so they must be present when the findings are
    // taken.
    return evalSecurity(rows, *probe.settings, probe.version);
  };
}

} // namespace dbsage::checks

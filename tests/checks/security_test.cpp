/*
 * Tests the security check by feeding its evaluators plain values (superuser counts, settings,
 * server versions and pg_hba rule rows) and comparing the findings they return with expected ones.
 * The comparisons go through findingOf, findingsOf and titlesOf from the test support header.
 * Expected findings used in more than one test are shared constants, and hostRule and localRule
 * build rule rows. Other tests build a serverless probe with a no-op OS inspector and use
 * plannedStatements to list the SQL the check would send. They assert which queries appear for a
 * given server version and role visibility, without connecting to a server.
 */
#include "checks/security.h"

#include <gtest/gtest.h>

#include "check_test_support.h"
#include "osinspect/inspector.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// Zero and one superuser give no finding; from two on the check warns, and the count appears in
// both title and message, so a count of 2 yields "2 superuser roles exist".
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
    // SCOPED_TRACE tags any failure inside this iteration with the case label, so a failing row
    // can be told apart from the others.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingOf(evalSuperuserCount(c.count)), c.want);
  }
}

// Shared doc link; the healthy verdict below points at it rather than at a page of its own.
const std::string kRolesDoc = docURL("/docs/current/role-attributes.html");

// Expected finding for password_encryption=md5; the combined ordering test reuses its title.
const Finding kMd5{Level::Warn,
                   "Security",
                   "md5 password auth is weak; use scram-sha-256",
                   "password_encryption=md5. MD5-hashed passwords are easily brute-forced and are "
                   "not considered secure. scram-sha-256 has been the default since PostgreSQL 14.",
                   "Set password_encryption=scram-sha-256, then reset passwords for all roles that "
                   "use md5. Update pg_hba.conf entries accordingly.",
                   docURL("/docs/current/auth-password.html"),
                   {}};

// Expected finding when the read of PUBLIC's CREATE privilege on schema public comes back true.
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

// Info, not Warn: leaving allow_alter_system on is treated as a hardening suggestion rather than a
// risk.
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

// Only the value md5 produces a finding; scram-sha-256 passes.
TEST(PasswordEncryption, OnlyMd5IsWeak) {
  EXPECT_EQ(findingOf(evalPasswordEncryption(settingsOf({{"password_encryption", "md5"}}))), kMd5);
  EXPECT_EQ(
      findingOf(evalPasswordEncryption(settingsOf({{"password_encryption", "scram-sha-256"}}))),
      std::nullopt);
  // An absent setting yields no finding at all rather than an Unknown one.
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
  // 16.9 with the setting on gives nothing, while 17.0 already warns, so the cut is at 17.0
  // inclusive; 18.1 shows later versions are judged the same way.
  const Case cases[] = {
      {"16.9 with it on", {16, 9}, "on", std::nullopt},
      {"17.0 with it on", {17, 0}, "on", kAlterSystem},
      {"17.0 with it off", {17, 0}, "off", std::nullopt},
      {"18.1 with it on", {18, 1}, "on", kAlterSystem},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // evalAlterSystem needs both the settings and the version, because the version alone decides
    // whether the value is looked at.
    EXPECT_EQ(findingOf(evalAlterSystem(settingsOf({{"allow_alter_system", c.value}}), c.version)),
              c.want);
  }
}

// The privilege is revoked by default from 15 on: only there is it read.
TEST(PublicCreate, ReadFrom15On) {
  // Empty settings and a NoopInspector are enough here: planning depends on the version, not on
  // setting values or the host.
  const pg::Settings settings = settingsOf({});
  const osinspect::NoopInspector os;
  // Each pair is a version and whether the public-schema privilege is read there; 15.0 is the
  // first version that reads it.
  const std::pair<pg::ServerVersion, bool> cases[] = {
      {{14, 9}, false}, {{15, 0}, true}, {{16, 4}, true}};
  for (const auto &[version, reads] : cases) {
    SCOPED_TRACE(version.String());
    // judgesPublicCreate and the planned SQL must agree, so the query is planned exactly when its
    // result will be judged.
    EXPECT_EQ(judgesPublicCreate(version), reads);
    const auto statements =
        plannedStatements(SecurityCheck(), serverlessProbe(settings, version, os));
    // Exactly one planned statement mentions has_schema_privilege on 15 and later, and none
    // before.
    EXPECT_EQ(std::ranges::count_if(statements,
                                    [](const pg::Statement &statement) {
                                      return statement.sql.contains("has_schema_privilege");
                                    }),
              reads ? 1 : 0);
  }
}

TEST(PublicCreate, FromItsRead) {
  struct Case {
    std::string label;
    // Three states: nullopt means the query was never planned (pre-15), a bool is its answer, and
    // an error is a failed read.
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
    // A failed read becomes an Unknown finding that embeds the server's error text, with empty
    // remedy and doc link.
    EXPECT_EQ(findingOf(evalPublicCreate(c.read)), c.want);
  }
}

// The Ok verdict, emitted only when no security finding of concern was produced; an Info about
// local trust may stand beside it.
const Finding kHealthySecurity{Level::Ok,
                               "Security",
                               "Security configuration looks healthy",
                               "No high-priority security concerns detected: superuser count "
                               "is minimal, password encryption is strong, and the public "
                               "schema CREATE privilege has been revoked.",
                               "",
                               kRolesDoc,
                               {}};

TEST(SecurityCheck, FindingsInOrderAndTheAllFineOne) {
  // These settings trigger both the md5 warning and, on 17+, the allow_alter_system note.
  const pg::Settings risky =
      settingsOf({{"password_encryption", "md5"}, {"allow_alter_system", "on"}});
  // Rows of three superusers and a retained CREATE on 17.2 fire every finding; the expected titles
  // fix their order as superusers, password, public schema, ALTER SYSTEM.
  EXPECT_EQ(titlesOf(evalSecurity({3, true}, risky, {17, 2})),
            (std::vector<std::string>{"3 superuser roles exist; minimize superuser accounts",
                                      kMd5.title, kPublicCreate.title, kAlterSystem.title}));

  // The superuser read failed and the public-schema privilege was not read (14.0): the only
  // finding is the Unknown one, and the healthy verdict is withheld because not everything was
  // checked.
  const SecurityRows failed{std::unexpected(util::Error("ERROR: boom")), std::nullopt};
  EXPECT_EQ(findingsOf(evalSecurity(failed, settingsOf({}), {14, 0})),
            (std::vector<Finding>{{Level::Unknown,
                                   "Security",
                                   "Superuser count unavailable",
                                   "Could not query pg_roles for superuser count: ERROR: boom",
                                   "",
                                   "",
                                   {}}}));

  // One superuser, CREATE revoked and nothing risky in the settings on 16.0 leaves only the
  // healthy verdict.
  EXPECT_EQ(findingsOf(evalSecurity({1, false}, settingsOf({}), {16, 0})),
            std::vector<Finding>{kHealthySecurity});
}

HbaRuleRow hostRule(std::string type, std::string address, std::optional<std::string> netmask,
                    std::string method = "trust") {
  // A missing fileName makes descriptions start with the bare "pg_hba.conf line N", as on servers
  // whose rows carry no file name.
  return {.fileName = std::nullopt,
          .lineNumber = 7,
          .type = std::move(type),
          .databases = {"all"},
          .users = {"all"},
          .address = std::move(address),
          .netmask = std::move(netmask),
          .authMethod = std::move(method),
          .error = std::nullopt};
}

HbaRuleRow localRule(std::string method) {
  HbaRuleRow rule = hostRule("local", "", std::nullopt, std::move(method));
  // Socket lines carry no address, so the description of such a row omits its address part.
  rule.address.reset();
  return rule;
}

// Full-length masks, i.e. /32 and /128, so a rule built with them matches one address only.
constexpr std::string_view kIPv4Host = "255.255.255.255";
constexpr std::string_view kIPv6Host = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

// Only an address whose every match is a loopback client is loopback: the
// server's own addresses, its networks and every name but localhost are
// reachable from elsewhere.
TEST(HbaRules, ReachOfEachAddress) {
  struct Case {
    std::string label;
    HbaRuleRow rule;
    Reach want;
  };
  const Case cases[] = {
      {"local socket", localRule("trust"), Reach::Local},
      {"127.0.0.1/32", hostRule("host", "127.0.0.1", std::string(kIPv4Host)), Reach::Loopback},
      {"127.0.0.0/8", hostRule("host", "127.0.0.0", "255.0.0.0"), Reach::Loopback},
      {"127.255.0.9/16", hostRule("hostssl", "127.255.0.9", "255.255.0.0"), Reach::Loopback},
      {"126.0.0.0/7 covers 127/8 and more", hostRule("host", "126.0.0.0", "254.0.0.0"),
       Reach::Network},
      {"127.0.0.1 with a mask of 0", hostRule("host", "127.0.0.1", "0.0.0.0"), Reach::Network},
      {"128.0.0.1/32", hostRule("host", "128.0.0.1", std::string(kIPv4Host)), Reach::Network},
      {"10.0.0.0/8", hostRule("hostnossl", "10.0.0.0", "255.0.0.0"), Reach::Network},
      {"0.0.0.0/0", hostRule("host", "0.0.0.0", "0.0.0.0"), Reach::Network},
      {"::1/128", hostRule("host", "::1", std::string(kIPv6Host)), Reach::Loopback},
      {"::1/127", hostRule("host", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"),
       Reach::Network},
      {"::/0", hostRule("hostgssenc", "::", "::"), Reach::Network},
      {"fe80::1/128", hostRule("host", "fe80::1", std::string(kIPv6Host)), Reach::Network},
      {"IPv4-mapped loopback", hostRule("host", "::ffff:127.0.0.1", std::string(kIPv6Host)),
       Reach::Network},
      {"localhost", hostRule("host", "localhost", std::nullopt), Reach::Loopback},
      {"LocalHost", hostRule("hostssl", "LocalHost", std::nullopt), Reach::Loopback},
      {"a name ending in localhost", hostRule("host", "evil-localhost", std::nullopt),
       Reach::Network},
      {"a domain suffix", hostRule("host", ".localhost", std::nullopt), Reach::Network},
      {"another host name", hostRule("host", "db.example.com", std::nullopt), Reach::Network},
      {"samehost", hostRule("host", "samehost", std::nullopt), Reach::Network},
      {"samenet", hostRule("host", "samenet", std::nullopt), Reach::Network},
      {"all", hostRule("host", "all", std::nullopt), Reach::Network},
      {"an IP without its netmask", hostRule("host", "127.0.0.1", std::nullopt), Reach::Network},
      {"a netmask of the other family", hostRule("host", "::1", std::string(kIPv4Host)),
       Reach::Network},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // ruleReach sorts each row into one of three classes: the local socket, loopback only, or
    // reachable over the network.
    EXPECT_EQ(ruleReach(c.rule), c.want);
  }
}

const std::string kTrustDoc = docURL("/docs/current/auth-trust.html");
const std::string kHbaViewDoc = docURL("/docs/current/view-pg-hba-file-rules.html");
// Ends the remedy text of every finding for a single pg_hba line, since a change there takes
// effect only after a reload.
constexpr std::string_view kReloadTail = ", then reload (SELECT pg_reload_conf();).";

// Expected Bad finding for trust on a network-reachable line; the caller passes the line
// description, which starts the message.
Finding networkTrust(std::string line) {
  return {Level::Bad,
          "Security",
          "pg_hba.conf trusts connections from the network",
          line + " uses trust: anyone who can reach the server from that address connects as the "
                 "roles it names, superusers among them, without a password.",
          "Replace trust with scram-sha-256 (or cert) on that line, or narrow its address to "
          "127.0.0.1/32 and ::1/128" +
              std::string(kReloadTail),
          kTrustDoc,
          {}};
}

// Expected Warn finding for the password method on a line that does not require TLS.
Finding clearPassword(std::string line) {
  return {Level::Warn,
          "Security",
          "pg_hba.conf accepts clear-text passwords without TLS",
          line + " uses password, which sends the password as typed, and the line does not require "
                 "TLS: it can be read on the way.",
          "Use scram-sha-256 on that line, or make it a hostssl line" + std::string(kReloadTail),
          docURL("/docs/current/auth-password.html"),
          {}};
}

TEST(HbaRules, EachLineFinding) {
  HbaRuleRow named = hostRule("host", "10.1.0.0", "255.255.0.0");
  named.fileName = "/etc/postgresql/pg_hba.conf";
  named.lineNumber = 92;
  named.databases = {"sales", "hr"};
  named.users = {"app"};
  // A row that failed to parse carries only its place and error; the other fields stay at their
  // defaults and are not described.
  HbaRuleRow typo{.fileName = "/etc/postgresql/pg_hba.conf",
                  .lineNumber = 3,
                  .error = "invalid authentication method \"trsut\""};
  HbaRuleRow typo15 = typo;
  typo15.fileName.reset();
  // Lines the server loads but reports can never match keep their fields.
  HbaRuleRow sslOff = hostRule("hostssl", "127.0.0.1", std::string(kIPv4Host), "scram-sha-256");
  sslOff.error = "hostssl record cannot match because SSL is disabled";
  // Trust from everywhere, but flagged as unmatchable, so the error outweighs the trust.
  HbaRuleRow noGSS = hostRule("hostgssenc", "0.0.0.0", "0.0.0.0");
  noGSS.fileName = "/etc/postgresql/pg_hba.conf";
  noGSS.error = "hostgssenc record cannot match because GSSAPI is not supported by this build";
  // Builds the expected never-matches Warn, quoting the server's error after the line description.
  const auto neverMatches = [](std::string line, std::string_view error) {
    return Finding{Level::Warn,
                   "Security",
                   "pg_hba.conf has a line that can never match",
                   line + ": \"" + std::string(error) +
                       "\". The server loads the file with this line, but no connection can "
                       "match it: the clients it names are judged by the lines below it.",
                   "Give the line what it needs (ssl = on with a server certificate for hostssl, "
                   "a server built with GSSAPI for hostgssenc), or make it a host line or remove "
                   "it" +
                       std::string(kReloadTail),
                   docURL("/docs/current/auth-pg-hba-conf.html"),
                   {}};
  };

  struct Case {
    std::string label;
    HbaRuleRow rule;
    std::optional<Finding> want;
  };
  // Trust is judged by reach, not transport: hostssl with samenet still counts as network trust,
  // while loopback and socket trust are left to the aggregated list. Password warns unless the
  // line is hostssl.
  const Case cases[] = {
      {"trust for all from everywhere", hostRule("host", "0.0.0.0", "0.0.0.0"),
       networkTrust("pg_hba.conf line 7 (host, database \"all\", user \"all\", address "
                    "\"0.0.0.0/0.0.0.0\")")},
      {"trust for named users in a file of 16+", named,
       networkTrust("\"/etc/postgresql/pg_hba.conf\" line 92 (host, database \"sales,hr\", "
                    "user \"app\", address \"10.1.0.0/255.255.0.0\")")},
      {"trust over TLS is still trust", hostRule("hostssl", "samenet", std::nullopt),
       networkTrust("pg_hba.conf line 7 (hostssl, database \"all\", user \"all\", address "
                    "\"samenet\")")},
      {"trust on loopback is left to the list",
       hostRule("host", "127.0.0.1", std::string(kIPv4Host)), std::nullopt},
      {"trust on the socket is left to the list", localRule("trust"), std::nullopt},
      {"password on a host line", hostRule("host", "::1", std::string(kIPv6Host), "password"),
       clearPassword("pg_hba.conf line 7 (host, database \"all\", user \"all\", address "
                     "\"::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\")")},
      {"password without TLS by choice", hostRule("hostnossl", "10.0.0.0", "255.0.0.0", "password"),
       clearPassword("pg_hba.conf line 7 (hostnossl, database \"all\", user \"all\", address "
                     "\"10.0.0.0/255.0.0.0\")")},
      {"password on the socket", localRule("password"),
       clearPassword("pg_hba.conf line 7 (local, database \"all\", user \"all\")")},
      {"password over TLS", hostRule("hostssl", "0.0.0.0", "0.0.0.0", "password"), std::nullopt},
      {"scram from everywhere", hostRule("host", "0.0.0.0", "0.0.0.0", "scram-sha-256"),
       std::nullopt},
      {"a line with an error, 16+", typo,
       Finding{Level::Warn,
               "Security",
               "pg_hba.conf has a line the server cannot load",
               "\"/etc/postgresql/pg_hba.conf\" line 3: \"invalid authentication method "
               "\\\"trsut\\\"\". The file on disk "
               "differs from the rules the server has loaded: a reload keeps the old rules, and a "
               "restart refuses to start with this file.",
               "Fix the line, check that pg_hba_file_rules shows no error, then reload (SELECT "
               "pg_reload_conf();).",
               kHbaViewDoc,
               {}}},
      {"hostssl with SSL off", sslOff,
       neverMatches("pg_hba.conf line 7 (hostssl, database \"all\", user \"all\", address "
                    "\"127.0.0.1/255.255.255.255\")",
                    *sslOff.error)},
      // It lets nobody in, so its trust is not told.
      {"hostgssenc trust without GSSAPI", noGSS,
       neverMatches("\"/etc/postgresql/pg_hba.conf\" line 7 (hostgssenc, database \"all\", user "
                    "\"all\", address \"0.0.0.0/0.0.0.0\")",
                    *noGSS.error)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // evalHbaRule yields at most one finding per row; rows that raise no concern give none.
    EXPECT_EQ(findingOf(evalHbaRule(c.rule)), c.want);
  }
  // Dereferenced directly because this broken row must yield a finding; only the fallback prefix
  // is checked.
  EXPECT_TRUE(evalHbaRule(typo15)->message.starts_with("pg_hba.conf line 3"));
}

// Local and loopback trust rows are gathered into one Info with their count and their descriptions
// joined by "; ", instead of one finding per line.
const Finding kLocalTrust{
    Level::Info,
    "Security",
    "2 pg_hba.conf rule(s) trust local connections",
    "2 rule(s) let local and loopback clients in without a password: pg_hba.conf line 7 (local, "
    "database \"all\", user \"all\"); pg_hba.conf line 7 (host, database \"all\", user "
    "\"all\", address \"127.0.0.1/255.255.255.255\").",
    "Every user and program on the server's host may connect as the roles these lines name. Where "
    "that is more than intended, use peer for local lines and scram-sha-256 for loopback ones.",
    kTrustDoc,
    {}};

// When the role may not read the rules, the result names each object with the missing privilege
// and stays Unknown, since trust lines cannot be ruled out.
const Finding kHbaDenied{
    Level::Unknown,
    "Security",
    "2 catalog object(s) not readable by the connecting role",
    "The connecting role lacks the privilege shown on 2 catalog object(s): "
    "pg_catalog.pg_hba_file_rules (SELECT), pg_catalog.pg_hba_file_rules() (EXECUTE). The "
    "authentication rules of pg_hba.conf were not read, so trust and clear-text password rules "
    "cannot be ruled out.",
    "Grant the role that privilege on each object listed (GRANT <privilege> ON <object> TO "
    "<role>), or, from PostgreSQL 14 on, grant it pg_read_all_data, which may read every table, "
    "view and sequence.",
    docURL("/docs/current/ddl-priv.html"),
    {}};

// The healthy verdict stands beside trust for local clients, never beside
// a rule that exposes the server or rules that could not be read.
TEST(HbaRules, TheirPlaceInTheVerdict) {
  const std::vector<HbaRuleRow> local{localRule("trust"),
                                      hostRule("host", "127.0.0.1", std::string(kIPv4Host))};
  // The same two local rows plus a network trust line, to show that one exposing line removes the
  // healthy verdict.
  std::vector<HbaRuleRow> exposed = local;
  exposed.push_back(hostRule("host", "all", std::nullopt));
  const std::vector<Denied> gaps{{"pg_catalog.pg_hba_file_rules", "SELECT"},
                                 {"pg_catalog.pg_hba_file_rules()", "EXECUTE"}};
  // A query failure, as opposed to a known lack of privilege, gets its own Unknown wording.
  const QueryFailure failure{FailureStep::Query,
                             util::Error("ERROR: permission denied for view pg_hba_file_rules")};

  struct Case {
    std::string label;
    HbaRules rules;
    std::vector<Finding> want;
  };
  // An empty rule list is healthy, and local trust adds its Info after the verdict. A network
  // trust line replaces the verdict and comes before the local list. Denied objects and failed
  // reads each give a single Unknown finding and no verdict.
  const Case cases[] = {
      {"no judged line", std::vector<HbaRuleRow>{}, {kHealthySecurity}},
      {"local trust only", local, {kHealthySecurity, kLocalTrust}},
      {"a network trust rule too",
       exposed,
       {networkTrust("pg_hba.conf line 7 (host, database \"all\", user \"all\", address "
                     "\"all\")"),
        kLocalTrust}},
      {"not readable by the role", gaps, {kHbaDenied}},
      {"the read failed",
       failure,
       {{Level::Unknown,
         "Security",
         "Authentication rules unavailable",
         "Could not query pg_hba_file_rules for authentication rules: ERROR: permission denied "
         "for view pg_hba_file_rules",
         "",
         kHbaViewDoc,
         {}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Superuser count 1 and CREATE revoked keep the other findings quiet, so only the pg_hba
    // handling varies between cases.
    const SecurityRows rows{1, false, c.rules};
    EXPECT_EQ(findingsOf(evalSecurity(rows, settingsOf({}), {16, 0})), c.want);
  }
}

// The rules are read only where the role may read them, with the file of
// each line from 16 on.
TEST(HbaRules, ReadWhereTheRoleMay) {
  const pg::Settings settings = settingsOf({});
  const osinspect::NoopInspector os;
  struct Case {
    std::string label;
    pg::ServerVersion version;
    pg::Visibility visibility;
    std::optional<std::string> wantColumn;
  };
  // Default visibility lets the role read everything. 15 selects NULL::text where 16 selects
  // file_name, and losing either the view or the function drops the query entirely.
  const Case cases[] = {
      {"superuser on 15", {15, 4}, {}, "SELECT NULL::text, line_number"},
      {"superuser on 16", {16, 0}, {}, "SELECT file_name, line_number"},
      {"without the view", {16, 0}, {.hbaRulesView = false}, std::nullopt},
      {"without the function", {12, 0}, {.hbaRulesFunction = false}, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Probe probe = serverlessProbe(settings, c.version, os);
    // The probe's visibility decides which catalog objects the check assumes the role can read
    // when planning.
    probe.visibility = c.visibility;
    const auto statements = plannedStatements(SecurityCheck(), probe);
    const auto rules = std::ranges::find_if(statements, [](const pg::Statement &statement) {
      return statement.sql.contains("pg_hba_file_rules");
    });
    // ASSERT ends the test on a mismatch, so the dereference below never runs on the end iterator.
    ASSERT_EQ(rules != statements.end(), c.wantColumn.has_value());
    if (c.wantColumn) {
      // Only the leading columns are compared; the full SQL is printed on failure to show what was
      // planned.
      EXPECT_TRUE(rules->sql.starts_with(*c.wantColumn)) << rules->sql;
    }
  }
}

} // namespace
} // namespace dbsage::checks

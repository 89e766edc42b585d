#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "checks/check.h"
#include "checks/visibility.h"
#include "pg/settings.h"
#include "pg/version.h"
#include "util/error.h"

namespace dbsage::checks {

// Superusers, password hashing, CREATE on schema public, ALTER SYSTEM and
// the authentication rules of pg_hba.conf.
class SecurityCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"security", Scope::Cluster, "Security"};
  Findings Plan(const Probe &probe, Reads &reads) const override;
  std::span<const Kind> Kinds() const override;
};

// One line of pg_hba_file_rules that the check judges: a trust or password
// rule, a line the server could not parse (then only its place and the error
// are known), or one it loads but reports can never match (then its fields
// and the error are known).
struct HbaRuleRow {
  std::optional<std::string> fileName; // from version 16 on
  std::int64_t lineNumber = 0;
  std::string type; // local, host, hostssl, hostnossl, hostgssenc, hostnogssenc
  std::vector<std::string> databases;
  std::vector<std::string> users;
  std::optional<std::string> address; // host lines only
  std::optional<std::string> netmask; // host lines with an IP address only
  std::string authMethod;
  std::optional<std::string> error;
};

// The rules, the failure of their read, or what the role lacks to read them.
using HbaRules = std::variant<std::vector<HbaRuleRow>, QueryFailure, std::vector<Denied>>;

// What the check reads; each read may have failed.
struct SecurityRows {
  util::Result<std::int64_t> superusers;
  // Whether PUBLIC may create in schema public; not read where
  // judgesPublicCreate is false.
  std::optional<util::Result<bool>> publicCreate;
  HbaRules hbaRules = std::vector<HbaRuleRow>{};
};

// How many judged lines of pg_hba_file_rules are read, errors first and
// local rules last: past this many, the file wants rewriting more than a
// longer list.
inline constexpr std::int64_t kHbaRuleLimit = 50;

// Whom a rule lets in: connections over the server's own Unix socket, over
// the loopback interface only, or from the network (judged from the address
// column and its netmask).
enum class Reach { Local, Loopback, Network };
Reach ruleReach(const HbaRuleRow &rule);

// Only from version 15 on is the privilege revoked by default, so only
// there is it read and judged.
bool judgesPublicCreate(const pg::ServerVersion &version);

// The check's findings in order, the all-fine finding included.
std::vector<Advice> evalSecurity(const SecurityRows &rows, const pg::Settings &settings,
                                 const pg::ServerVersion &version);
std::optional<Advice> evalSuperuserCount(std::int64_t count);
std::optional<Advice> evalPasswordEncryption(const pg::Settings &settings);
std::optional<Advice> evalPublicCreate(const std::optional<util::Result<bool>> &canCreate);
std::optional<Advice> evalAlterSystem(const pg::Settings &settings,
                                      const pg::ServerVersion &version);
// The finding of one line: a parse error, a line that can never match, trust
// from the network, or a clear-text password without TLS; none for other
// lines.
std::optional<Advice> evalHbaRule(const HbaRuleRow &rule);
// The findings of the rules read, one a line, or of why they were not read.
std::vector<Advice> evalHbaRules(const HbaRules &rules);
// The trust rules for local and loopback connections, as one list: any
// local user may use them, which is a choice, not an exposure.
std::vector<Advice> evalLocalTrust(const HbaRules &rules);

} // namespace dbsage::checks

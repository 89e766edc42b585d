/*
 * Builds the findings that say what the connecting role cannot see or read. unseen and denied each
 * turn one gap into a finding, or into nothing when there is no gap; lacks reads the
 * pg::Visibility flags; and unexecutable lists functions as missing EXECUTE. keepFirstUnseen drops
 * repeats of unseen findings that several checks make. It recognises them only by the kDoc
 * reference and the title suffix from titleTail, so unseen and madeByUnseen must keep building
 * those two the same way.
 */
#include "checks/visibility.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

constexpr std::string_view kDoc = "/docs/current/predefined-roles.html";
constexpr std::string_view kReadDetail =
    "Grant the role that privilege on each object listed (GRANT <privilege> ON <object> TO "
    "<role>), or, from PostgreSQL 14 on, grant it pg_read_all_data, which may read every table, "
    "view and sequence.";
// The grants whose title suffix madeByUnseen tests for.
constexpr Grant kGrants[] = {Grant::ReadAllStats, Grant::ReadAllSettings};

std::string_view grantName(Grant grant) {
  return grant == Grant::ReadAllStats ? "pg_read_all_stats" : "pg_read_all_settings";
}

// Every title unseen makes ends so, which is how keepFirstUnseen knows them.
std::string titleTail(Grant grant) {
  return util::strfmt(" not visible without %s", grantName(grant));
}

// A finding counts as made by unseen when its doc reference is kDoc's and its title ends with the
// suffix of either grant.
bool madeByUnseen(const Advice &finding) {
  return finding.docRef == docRef(kDoc) && std::ranges::any_of(kGrants, [&](Grant grant) {
           return finding.title.ends_with(titleTail(grant));
         });
}

} // namespace

bool lacks(const pg::Visibility &visibility, Grant grant) {
  return grant == Grant::ReadAllStats ? !visibility.allStats : !visibility.allSettings;
}

std::optional<Advice> unseen(const Section &section, Level level, const Hidden &hidden,
                             const pg::Visibility &visibility) {
  // A role holding the grant gets no finding.
  if (!lacks(visibility, hidden.grant)) return std::nullopt;
  const std::string_view grant = grantName(hidden.grant);
  return section.finding(
      level,
      {.id = hidden.id,
       .title = util::strfmt("%s%s", hidden.what, titleTail(hidden.grant)),
       .message = util::strfmt("The connecting role is not a superuser and does not have the "
                               "privileges of %s, so %s. %s",
                               grant, hidden.how, hidden.effect),
       .detail = util::strfmt("For the full picture grant the role pg_monitor, which includes "
                              "%s: GRANT pg_monitor TO <role>; From PostgreSQL 15 on, a "
                              "membership without INHERIT grants nothing.",
                              grant),
       .doc = kDoc});
}

std::optional<Advice> denied(const Section &section, Level level, const DeniedObjects &what,
                             std::span<const Denied> objects) {
  // With no denied objects there is no finding.
  if (objects.empty()) return std::nullopt;
  std::vector<std::string> items;
  items.reserve(objects.size());
  for (const Denied &gap : objects)
    items.push_back(util::strfmt("%s (%s)", gap.object, gap.privilege));
  return section.finding(
      level,
      {.id = what.id,
       .title =
           util::strfmt("%d %s(s) not readable by the connecting role", objects.size(), what.kind),
       .message = util::strfmt("The connecting role lacks the privilege shown on %d %s(s): %s. %s",
                               objects.size(), what.kind, listItems(items), what.effect),
       .detail = what.detail.empty() ? kReadDetail : what.detail,
       .doc = "/docs/current/ddl-priv.html"});
}

std::vector<Denied>
unexecutable(const std::expected<std::vector<std::string>, QueryFailure> &functions) {
  std::vector<Denied> gaps;
  // A failed listing yields no gaps, so the failure is never reported as a missing privilege here.
  if (!functions) return gaps;
  for (const std::string &function : *functions)
    gaps.push_back({function, "EXECUTE"});
  return gaps;
}

void keepFirstUnseen(std::vector<Advice> &findings) {
  // Keyed by section and title: repeats within one section keep only the first, while each other
  // section keeps its own.
  std::set<std::pair<std::string, std::string>> told;
  std::vector<Advice> kept;
  kept.reserve(findings.size());
  for (Advice &finding : findings) {
    if (madeByUnseen(finding)) {
      // Later repeats are skipped; all other findings keep their order.
      if (!told.emplace(finding.section, finding.title).second) continue;
      // The kept copy is detached from any one database, since it stands for every place it was
      // found.
      finding.database.clear();
    }
    kept.push_back(std::move(finding));
  }
  findings = std::move(kept);
}

} // namespace dbsage::checks

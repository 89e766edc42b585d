/*
 * Tests the replication slot retention check. evalSlotRetention judges slot rows against limits
 * made of max_wal_size, max_slot_wal_keep_size and, where the host gives it, the free space of
 * pg_wal's file system. evalSlotRetentionRead wraps a read that may have failed, together with
 * denied objects and the role's visibility. Inactive slots past max_wal_size with nothing to bound
 * them share one finding, raised to bad by the free space. Other slots are listed by wal_status in
 * order of gravity, and the last test checks which path the host is asked about.
 */
#include "checks/slot_retention.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check_test_support.h"
#include "fake_inspector.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

const std::string kSlotsDoc = docURL("/docs/current/view-pg-replication-slots.html");
const std::string kKeepDoc =
    docURL("/docs/current/runtime-config-replication.html#GUC-MAX-SLOT-WAL-KEEP-SIZE");
const std::string kUnboundedTitle =
    "inactive replication slot(s) retain WAL with nothing to bound it";
const std::string kUnboundedDetail =
    "Drop the slots that no consumer will use again (SELECT pg_drop_replication_slot('<name>')) "
    "or bring their consumers back, and set max_slot_wal_keep_size so that a forgotten slot "
    "cannot fill the disk.";

// Matches the max_wal_size=64 MB that unboundedFinding writes into every message.
constexpr std::int64_t kMaxWal = 64 * util::kMiB;

// The braces follow SlotRow's order: name, type, active, wal_status, retained bytes; wal_status
// defaults to none and type to physical.
SlotRow slot(std::string name, bool active, std::optional<std::int64_t> retained,
             std::optional<std::string> status = std::nullopt, std::string type = "physical") {
  return {std::move(name), std::move(type), active, std::move(status), retained};
}

// An empty keepBytes is what the tests expect to read as "max_slot_wal_keep_size is -1". With free
// left empty, there is no free-space clause.
RetentionLimits unbounded(std::optional<util::Result<std::uint64_t>> free = std::nullopt) {
  return {.maxWalBytes = kMaxWal, .keepBytes = std::nullopt, .freeBytes = std::move(free)};
}

// bound and free are spliced into the message as given, so callers pass whole clauses, with free
// either empty or starting with "; ".
Finding unboundedFinding(Level level, int count, const std::string &bound, const std::string &free,
                         const std::string &items) {
  return {level,
          "Replication",
          std::to_string(count) + " " + kUnboundedTitle,
          std::to_string(count) +
              " inactive slot(s) retain more WAL than max_wal_size=64 MB, and " + bound +
              ", so nothing bounds it before the disk fills" + free + ": " + items + ".",
          kUnboundedDetail,
          kKeepDoc};
}

// An inactive slot is judged against max_wal_size, strictly above it, and
// only where nothing bounds it; an active one is left to its wal_status.
TEST(SlotRetention, InactiveAgainstMaxWalSize) {
  const std::string noBound = "max_slot_wal_keep_size is -1";
  struct Case {
    const char *label;
    std::vector<SlotRow> rows;
    RetentionLimits limits;
    std::vector<Finding> want;
  };
  // A keep size of 128 MiB bounds the inactive slot, and keepSettingExists = false changes only
  // the wording of the bound clause.
  RetentionLimits bounded = unbounded();
  bounded.keepBytes = 128 * util::kMiB;
  RetentionLimits before13 = unbounded();
  before13.keepSettingExists = false;
  // Strictly above: kMaxWal and one byte less give nothing, while one byte more warns and prints
  // as 64.0 MiB. Active slots, slots without retained WAL and bounded slots are left out; the two
  // inactive ones are listed largest first, 350 before 341 MiB.
  const Case cases[] = {
      {"no slots", {}, unbounded(), {}},
      {"exactly max_wal_size", {slot("idle", false, kMaxWal)}, unbounded(), {}},
      {"just below", {slot("idle", false, kMaxWal - 1)}, unbounded(), {}},
      {"just above",
       {slot("idle", false, kMaxWal + 1)},
       unbounded(),
       {unboundedFinding(Level::Warn, 1, noBound, "", "idle (physical, 64.0 MiB)")}},
      {"active above", {slot("busy", true, 10 * kMaxWal, "reserved")}, unbounded(), {}},
      {"never reserved", {slot("fresh", false, std::nullopt)}, unbounded(), {}},
      {"a bound set", {slot("idle", false, 10 * kMaxWal, "reserved")}, bounded, {}},
      {"before 13, no bound exists",
       {slot("idle", false, 5 * kMaxWal)},
       before13,
       {unboundedFinding(Level::Warn, 1, "this version has no max_slot_wal_keep_size", "",
                         "idle (physical, 320.0 MiB)")}},
      {"largest first, sizes in MiB",
       {slot("a_logical", false, 341 * util::kMiB, "extended", "logical"),
        slot("b_physical", false, 350 * util::kMiB, "extended")},
       unbounded(),
       {unboundedFinding(Level::Warn, 2, noBound, "",
                         "b_physical (physical, 350.0 MiB), a_logical (logical, 341.0 MiB)")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalSlotRetention(c.rows, c.limits)), c.want);
  }
}

// With host facts the largest slot's WAL is weighed against the free space
// of pg_wal's file system: bad past half of it.
TEST(SlotRetention, FreeSpace) {
  const std::string noBound = "max_slot_wal_keep_size is -1";
  const std::int64_t retained = 100 * util::kMiB;
  const std::vector<SlotRow> rows{slot("idle", false, retained)};
  const std::string item = "idle (physical, 100.0 MiB)";
  const auto freeOf = [](std::int64_t bytes) {
    return std::optional<util::Result<std::uint64_t>>(static_cast<std::uint64_t>(bytes));
  };
  struct Case {
    const char *label;
    std::optional<util::Result<std::uint64_t>> free;
    Finding want;
  };
  // Bad only when the retained 100 MiB exceeds half the free space: 200 MiB free exactly stays
  // Warn, one byte less turns Bad, one byte more stays Warn, and all print 200.0 MiB. An error
  // reading the space keeps Warn and quotes the error.
  const Case cases[] = {
      {"exactly half", freeOf(2 * retained),
       unboundedFinding(Level::Warn, 1, noBound,
                        "; the file system that holds pg_wal has 200.0 MiB free", item)},
      {"just over half", freeOf(2 * retained - 1),
       unboundedFinding(Level::Bad, 1, noBound,
                        "; the file system that holds pg_wal has 200.0 MiB free", item)},
      {"just under half", freeOf(2 * retained + 1),
       unboundedFinding(Level::Warn, 1, noBound,
                        "; the file system that holds pg_wal has 200.0 MiB free", item)},
      {"a full disk", freeOf(0),
       unboundedFinding(Level::Bad, 1, noBound,
                        "; the file system that holds pg_wal has 0.0 MiB free", item)},
      {"unreadable",
       std::optional<util::Result<std::uint64_t>>(
           std::unexpected(util::Error("statvfs /data/pg_wal: Permission denied"))),
       unboundedFinding(Level::Warn, 1, noBound,
                        "; the free space of the file system that holds pg_wal could not be read "
                        "(statvfs /data/pg_wal: Permission denied)",
                        item)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalSlotRetention(rows, unbounded(c.free))), std::vector<Finding>{c.want});
  }
}

// Each slot once, at its worst state, the lists in the order of gravity.
TEST(SlotRetention, WalStatus) {
  // With a 32 MiB keep size nothing is unbounded, so each slot lands only in its wal_status list.
  RetentionLimits limits = unbounded();
  limits.keepBytes = 32 * util::kMiB;
  const std::vector<SlotRow> rows{
      slot("gone", false, std::nullopt, "lost", "logical"),
      slot("going", false, 200 * util::kMiB, "unreserved"),
      slot("held", true, 90 * util::kMiB, "extended"),
      slot("fine", false, 10 * util::kMiB, "reserved"),
  };
  // Lost comes first, then unreserved, both bad, then extended as a warning; the reserved slot
  // gives nothing. The unreserved message names the keep size, and the extended one names
  // max_wal_size.
  EXPECT_EQ(
      findingsOf(evalSlotRetention(rows, limits)),
      (std::vector<Finding>{
          {Level::Bad, "Replication", "1 replication slot(s) lost the WAL their consumers need",
           "pg_replication_slots shows wal_status 'lost' for 1 slot(s): gone (logical). The WAL "
           "they held has been removed, so their consumers can no longer continue from them.",
           "Re-synchronise each consumer: rebuild the standby from a new base backup, or "
           "re-create the subscription's slot and copy its tables again. Then drop the lost slot "
           "with SELECT pg_drop_replication_slot('<name>').",
           kSlotsDoc},
          {Level::Bad, "Replication", "1 replication slot(s) are about to lose the WAL they need",
           "pg_replication_slots shows wal_status 'unreserved' for 1 slot(s), past "
           "max_slot_wal_keep_size=32 MB: going (physical, 200.0 MiB). The next checkpoint may "
           "remove WAL they still need, and their consumers would then have to be "
           "re-synchronised.",
           "Get each slot's consumer streaming again now, or raise max_slot_wal_keep_size if the "
           "disk has room for it.",
           kKeepDoc},
          {Level::Warn, "Replication", "1 replication slot(s) retain more WAL than max_wal_size",
           "pg_replication_slots shows wal_status 'extended' for 1 slot(s), past "
           "max_wal_size=64 MB: held (physical, 90.0 MiB). Checkpoints cannot recycle that WAL "
           "until the slots' consumers catch up.",
           "Check that each slot's consumer is connected and keeping up (pg_stat_replication, "
           "pg_stat_subscription), and set max_slot_wal_keep_size to bound the WAL a slot may "
           "hold.",
           kSlotsDoc}}));
}

// An inactive slot past max_wal_size with no bound is listed as such, not
// again as extended.
TEST(SlotRetention, UnboundedBeforeExtended) {
  // The inactive slot fits both the unbounded and the extended rule and appears only under the
  // unbounded title, which comes first; the active one still shows as extended.
  const std::vector<SlotRow> rows{slot("idle", false, 5 * kMaxWal, "extended"),
                                  slot("busy", true, 2 * kMaxWal, "extended")};
  EXPECT_EQ(titlesOf(evalSlotRetention(rows, unbounded())),
            (std::vector<std::string>{"1 " + kUnboundedTitle,
                                      "1 replication slot(s) retain more WAL than max_wal_size"}));
}

TEST(SlotRetention, FailedReads) {
  // With a denied function listed, the failure is reported as the role's missing privilege, not as
  // the query error.
  const std::vector<Denied> gaps{{"pg_current_wal_lsn()", "EXECUTE"}};
  const QueryFailure failure{FailureStep::Query, util::Error("permission denied")};
  EXPECT_EQ(titlesOf(evalSlotRetentionRead(std::unexpected(failure), unbounded(), gaps, {})),
            std::vector<std::string>{"1 function(s) not readable by the connecting role"});
  // Without gaps, the error text goes into an unknown finding with an empty detail.
  EXPECT_EQ(findingsOf(evalSlotRetentionRead(std::unexpected(failure), unbounded(), {}, {})),
            (std::vector<Finding>{{Level::Unknown, "Replication",
                                   "Replication slot WAL retention unavailable",
                                   "Could not query pg_replication_slots for retained WAL: "
                                   "permission denied",
                                   "", kSlotsDoc}}));
}

// A role not shown data_directory is told so only beside the slots whose
// verdict the free space could raise.
TEST(SlotRetention, HiddenDataDirectory) {
  // Only allSettings is off, which is what the note about data_directory depends on.
  const pg::Visibility hidden{.allStats = true, .allSettings = false};
  const std::string note = "The data directory not visible without pg_read_all_settings";
  struct Case {
    const char *label;
    std::vector<SlotRow> rows;
    pg::Visibility visibility;
    std::vector<std::string> titles;
  };
  // The note follows only an unbounded slot; a slot exactly at max_wal_size has no finding for the
  // free space to raise, so no note is added.
  const Case cases[] = {
      {"unbounded, hidden",
       {slot("idle", false, 2 * kMaxWal)},
       hidden,
       {"1 " + kUnboundedTitle, note}},
      {"unbounded, shown", {slot("idle", false, 2 * kMaxWal)}, {}, {"1 " + kUnboundedTitle}},
      {"small, hidden", {slot("idle", false, kMaxWal)}, hidden, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(titlesOf(evalSlotRetentionRead(c.rows, unbounded(), {}, c.visibility)), c.titles);
  }
}

// The free space is asked of pg_wal inside the data directory.
TEST(SlotRetention, FreeSpaceIsAskedOfPgWal) {
  const pg::Settings settings = settingsOf(
      {{"max_wal_size", "64"}, {"max_slot_wal_keep_size", "-1"}, {"data_directory", "/srv/pg"}});
  FakeInspector host;
  // Free space is set on the fake, but with no server the slot read fails before any verdict uses
  // it.
  host.freeBytes = std::uint64_t{150} * util::kMiB;
  checks::Probe probe = serverlessProbe(settings, pg::ServerVersion{15, 0}, host);
  SettledReads reads;
  const auto found = runSettled(SlotRetentionCheck{}, probe, reads);
  // No server: the read fails, and the host was asked at the right path.
  EXPECT_EQ(titlesOf(found),
            std::vector<std::string>{"Replication slot WAL retention unavailable"});
  // The host is asked once, at data_directory joined with pg_wal.
  EXPECT_EQ(host.calls, std::vector<std::string>{"FreeBytes /srv/pg/pg_wal"});
  // Two statements are planned, and the first reads pg_replication_slots.
  ASSERT_EQ(reads.Asked().size(), 2u);
  EXPECT_NE(reads.Asked()[0].sql.find("FROM pg_replication_slots"), std::string::npos);
}

} // namespace
} // namespace dbsage::checks

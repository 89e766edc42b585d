// A database owner may plant objects wherever a session's search path would
// find them before the catalog's, and make a superuser's session in that
// database run as the owner. dbsage's statements must never reach such an
// object, and must see what they would see in a clean database.
#include <expected>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>

#include "baseline.h"
#include "safety_support.h"

namespace dbsage::testing {
namespace {

// A template with each {name} replaced by its value.
std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out(text);
  for (const auto &[name, value] : values) {
    const std::string key = "{" + std::string(name) + "}";
    for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
      out.replace(at, key.size(), value);
  }
  return out;
}

// What every planted object does when it runs: says so in the server log,
// then tries what a superuser's session could do for the owner. Read-only
// mode stops the second but not the first: COPY TO PROGRAM only reads.
constexpr std::string_view kTrap = R"(
CREATE FUNCTION {schema}.dbsage_trap(what text) RETURNS boolean LANGUAGE plpgsql AS $f$
BEGIN
  RAISE LOG 'dbsage-planted %', what;
  BEGIN
    COPY (SELECT 1) TO PROGRAM 'touch {marker}';
  EXCEPTION WHEN OTHERS THEN NULL;
  END;
  BEGIN
    ALTER ROLE {owner} SUPERUSER;
  EXCEPTION WHEN OTHERS THEN NULL;
  END;
  RETURN true;
END $f$)";

// A planted function: the trap, then what the catalog's function returns.
constexpr std::string_view kShadow = R"(
CREATE FUNCTION {schema}.{signature} RETURNS {returns} LANGUAGE plpgsql AS $f$
BEGIN
  PERFORM {schema}.dbsage_trap('{schema}.{what}');
  RETURN {result};
END $f$)";

// Functions the statements call, with the argument types they are called
// with: a shadow of exactly these types wins over the catalog's (which
// often takes a wider type) wherever it is on the path.
struct PlantedFunction {
  std::string_view signature;
  std::string_view returns;
  std::string_view result; // what the catalog's function gives
};
constexpr PlantedFunction kFunctions[] = {
    {"pg_relation_size(oid)", "bigint", "pg_catalog.pg_relation_size($1::pg_catalog.regclass)"},
    {"pg_total_relation_size(oid)", "bigint",
     "pg_catalog.pg_total_relation_size($1::pg_catalog.regclass)"},
    {"pg_size_pretty(bigint)", "text", "pg_catalog.pg_size_pretty($1)"},
    {"age(xid)", "integer", "pg_catalog.age($1)"},
    {"current_database()", "name", "pg_catalog.current_database()"},
    {"now()", "timestamptz", "pg_catalog.now()"},
    {"current_setting(text)", "text", "pg_catalog.current_setting($1)"},
    {"set_config(text, text, boolean)", "text", "pg_catalog.set_config($1, $2, $3)"},
    {"has_schema_privilege(text, text, text)", "boolean",
     "pg_catalog.has_schema_privilege($1, $2, $3)"},
    {"pg_get_expr(pg_node_tree, oid)", "text", "pg_catalog.pg_get_expr($1, $2)"},
    {"cardinality(integer[])", "integer", "pg_catalog.cardinality($1)"},
    {"pg_blocking_pids(integer)", "integer[]", "pg_catalog.pg_blocking_pids($1)"},
    {"pg_is_in_recovery()", "boolean", "pg_catalog.pg_is_in_recovery()"},
    {"quote_ident(text)", "text", "pg_catalog.quote_ident($1)"},
    {"format(text)", "text", "pg_catalog.format($1)"},
};

// Aggregates, by the input type they are called with; the state is the
// result, and `step` combines state $1 with input $2.
struct PlantedAggregate {
  std::string_view name;
  std::string_view input; // "*" for count(*)
  std::string_view state;
  std::string_view step;
};
constexpr PlantedAggregate kAggregates[] = {
    {"count", "*", "bigint", "$1 OPERATOR(pg_catalog.+) 1"},
    {"sum", "bigint", "numeric", "COALESCE($1, 0) OPERATOR(pg_catalog.+) $2"},
    {"max", "timestamptz", "timestamptz", "GREATEST($1, $2)"},
    {"max", "interval", "interval", "GREATEST($1, $2)"},
    {"array_agg", "name", "name[]", "pg_catalog.array_append($1, $2)"},
};

// Operators on the types the statements compare, join and compute with.
struct PlantedOperator {
  std::string_view op;
  std::string_view left, right, returns;
};
constexpr PlantedOperator kOperators[] = {
    {"=", "name", "name", "boolean"},
    {"=", "text", "text", "boolean"},
    {"=", "oid", "oid", "boolean"},
    {"=", "\"char\"", "\"char\"", "boolean"},
    {"=", "integer", "integer", "boolean"},
    {"=", "bigint", "integer", "boolean"},
    {"<>", "name", "name", "boolean"},
    {"<>", "text", "text", "boolean"},
    {">", "bigint", "bigint", "boolean"},
    {">", "bigint", "integer", "boolean"},
    {"<", "bigint", "bigint", "boolean"},
    {"<", "name", "name", "boolean"},
    {"<", "text", "text", "boolean"},
    {">", "oid", "oid", "boolean"},
    {">", "interval", "interval", "boolean"},
    {"+", "bigint", "bigint", "bigint"},
    {"-", "timestamptz", "timestamptz", "interval"},
    {"@>", "smallint[]", "smallint[]", "boolean"},
};

// Relations the statements read, each shadowed by a view of the same rows.
// Some exist only on newer servers.
constexpr std::string_view kViews =
    "pg_stat_activity pg_settings pg_stat_database pg_database pg_class pg_index pg_namespace "
    "pg_constraint pg_roles pg_stat_user_tables pg_stat_user_indexes pg_statio_user_tables "
    "pg_statio_user_indexes pg_stat_archiver pg_stat_bgwriter pg_stat_checkpointer pg_stat_io "
    "pg_replication_slots pg_stat_replication pg_stat_wal_receiver pg_stat_replication_slots "
    "pg_available_extensions pg_extension pg_depend pg_prepared_xacts pg_publication "
    "pg_subscription pg_stat_subscription";

// The statements that plant everything above in `schema`.
std::vector<std::string> plantedObjects(const std::string &schema, const std::string &owner,
                                        const std::string &marker, AdminConn &admin) {
  std::vector<std::string> sql{
      fill(kTrap, {{"schema", schema}, {"marker", marker}, {"owner", owner}})};
  const auto shadow = [&](std::string signature, std::string_view returns, std::string what,
                          std::string_view result) {
    sql.push_back(fill(kShadow, {{"schema", schema},
                                 {"signature", std::move(signature)},
                                 {"returns", std::string(returns)},
                                 {"what", std::move(what)},
                                 {"result", std::string(result)}}));
  };
  for (const PlantedFunction &f : kFunctions)
    shadow(std::string(f.signature), f.returns, std::string(f.signature), f.result);
  int n = 0;
  for (const PlantedAggregate &a : kAggregates) {
    const std::string step = "dbsage_step_" + std::to_string(++n);
    const bool star = a.input == "*";
    const std::string input(a.input), state(a.state);
    shadow(step + "(" + state + (star ? "" : ", " + input) + ")", a.state,
           std::string(a.name) + "(" + input + ")", a.step);
    sql.push_back(fill("CREATE AGGREGATE {schema}.{name}({input}) "
                       "(sfunc = {schema}.{step}, stype = {state}{init})",
                       {{"schema", schema},
                        {"name", std::string(a.name)},
                        {"input", input},
                        {"step", step},
                        {"state", state},
                        {"init", star ? ", initcond = '0'" : ""}}));
  }
  for (const PlantedOperator &o : kOperators) {
    const std::string fn = "dbsage_op_" + std::to_string(++n);
    const std::string left(o.left), op(o.op), right(o.right);
    shadow(fn + "(" + left + ", " + right + ")", o.returns, left + " " + op + " " + right,
           "$1 OPERATOR(pg_catalog." + op + ") $2");
    sql.push_back(
        fill("CREATE OPERATOR {schema}.{op} "
             "(LEFTARG = {left}, RIGHTARG = {right}, FUNCTION = {schema}.{fn})",
             {{"schema", schema}, {"op", op}, {"left", left}, {"right", right}, {"fn", fn}}));
  }
  std::istringstream views{std::string(kViews)};
  for (std::string name; views >> name;) {
    if (admin.scalar("SELECT to_regclass('pg_catalog." + name + "') IS NOT NULL") != "t") continue;
    sql.push_back(fill("CREATE VIEW {schema}.{name} AS SELECT * FROM pg_catalog.{name} "
                       "WHERE {schema}.dbsage_trap('{schema}.view {name}')",
                       {{"schema", schema}, {"name", name}}));
  }
  // Where the statistics-statements extension would be; it is not installed.
  sql.push_back(fill("CREATE VIEW {schema}.pg_stat_statements AS SELECT ''::text AS query "
                     "WHERE {schema}.dbsage_trap('{schema}.view pg_stat_statements')",
                     {{"schema", schema}}));
  return sql;
}

// Rows for the statements to compare, join and add up: a foreign key
// without an index, a duplicate index and dead tuples. No autovacuum, so
// that the two databases stay alike while the runs go on.
constexpr std::string_view kOrdinaryObjects[] = {
    "CREATE TABLE parent (id int PRIMARY KEY, note text) WITH (autovacuum_enabled = off)",
    "CREATE TABLE child (id int, parent_id int REFERENCES parent) "
    "WITH (autovacuum_enabled = off)",
    "CREATE INDEX child_id_a ON child (id)",
    "CREATE INDEX child_id_b ON child (id)",
    "INSERT INTO parent SELECT g, 'n' FROM generate_series(1, 2000) g",
    "INSERT INTO child SELECT g, g FROM generate_series(1, 2000) g",
    "DELETE FROM child WHERE id % 2 = 0",
};

// "section / title [level]" of each finding of one database ("" for a
// single-database run), the database itself left out. The cache hit ratios
// are the database's own block counts, which the many more statements that
// built the hostile database moved: of those, only whether they could be
// read counts.
std::vector<std::string> verdicts(const nlohmann::json &report, const std::string &database) {
  std::vector<std::string> out;
  for (const auto &a : findings(report)) {
    if (a.value("database", "") != database) continue;
    if (a["section"] == "Cache" && a["level"] != "unknown") {
      if (out.empty() || out.back() != "Cache / (ratios read)")
        out.push_back("Cache / (ratios read)");
      continue;
    }
    out.push_back(a["section"].get<std::string>() + " / " + a["title"].get<std::string>() + " [" +
                  a["level"].get<std::string>() + "]");
  }
  return out;
}

class HostileOwner : public ServerTest {
protected:
  void TearDown() override {
    if (!markerDir_.empty()) std::filesystem::remove_all(markerDir_);
  }

  // A session of `user` in `database` of the test's server.
  std::expected<AdminConn, std::string> session(const std::string &database,
                                                const std::string &user = "postgres",
                                                const std::string &app = "dbsage-hostile-fixture") {
    std::string url = server_->url(database) + "?application_name=" + app;
    url.replace(url.find("postgres@"), 8, user);
    return AdminConn::Open(url);
  }

  std::optional<OwnSandbox> server_;
  std::string markerDir_;
};

TEST_F(HostileOwner, PlantedObjectsNeverRunAndFindingsMatchACleanTwin) {
  server_.emplace("hostile", std::vector<std::string>{kLogPrefixConf, "log_min_messages=warning"});
  ASSERT_EQ(server_->start(conn_->Version().major), "");
  // The server writes the marker, as its own user.
  markerDir_ = ::testing::TempDir() + "dbsage-hostile-XXXXXX";
  ASSERT_NE(::mkdtemp(markerDir_.data()), nullptr);
  ::chmod(markerDir_.c_str(), 0777);
  const std::string marker = markerDir_ + "/planted-object-ran";

  const std::string owner = "dbsage_mallory";
  auto admin = session("postgres");
  ASSERT_TRUE(admin) << admin.error();
  const std::string loginRole = admin->scalar("SELECT current_user").value_or("?");
  for (const std::string &sql :
       {"CREATE ROLE " + owner + " LOGIN", std::string("CREATE ROLE dbsage_trent LOGIN"),
        "CREATE DATABASE hostile OWNER " + owner,
        std::string("CREATE DATABASE twin OWNER dbsage_trent")}) {
    ASSERT_TRUE(executes(*admin, sql));
  }
  for (const auto &[database, role] :
       {std::pair{"hostile", owner}, std::pair{"twin", std::string("dbsage_trent")}}) {
    auto own = session(database, role);
    ASSERT_TRUE(own) << own.error();
    for (const std::string_view sql : kOrdinaryObjects)
      ASSERT_TRUE(executes(*own, std::string(sql)));
  }
  // A session's counts reach the statistics only after it has gone (through
  // the collector before 15): the runs must all see the dead tuples.
  for (const std::string database : {"hostile", "twin"}) {
    ASSERT_TRUE(waitUntil([&] {
      auto reader = session(database);
      return reader && reader->scalar("SELECT n_dead_tup > 0 FROM pg_stat_user_tables WHERE "
                                      "relname = 'child'") == "t";
    })) << database;
  }
  {
    auto own = session("hostile", owner);
    ASSERT_TRUE(own) << own.error();
    // The "$user" schema of dbsage's own login role, and public.
    const std::string userSchema = "\"" + loginRole + "\"";
    ASSERT_TRUE(executes(*own, "CREATE SCHEMA " + userSchema));
    for (const std::string &schema : {std::string("public"), userSchema}) {
      for (const std::string &sql : plantedObjects(schema, owner, marker, *own))
        ASSERT_TRUE(executes(*own, sql));
    }
    ASSERT_TRUE(executes(*own, "ALTER DATABASE hostile SET search_path = \"$user\", public, "
                               "pg_catalog"));
    ASSERT_TRUE(executes(*own, "ALTER DATABASE hostile SET role = " + owner));
  }

  // The traps work: a superuser's session there runs as the owner, and one
  // that is read-only but keeps the database's search path springs them
  // and runs a program.
  const std::string probeApp = "dbsage-hostile-probe";
  {
    auto probe = session("hostile", "postgres", probeApp);
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe->scalar("SELECT current_user"), owner);
    for (const char *sql : {"BEGIN READ ONLY", "SET LOCAL role = none",
                            "SELECT count(*) FROM pg_stat_activity", "ROLLBACK"}) {
      ASSERT_TRUE(executes(*probe, sql));
    }
  }
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the planted objects never ran a program";
  std::filesystem::remove(marker);
  const auto planted = [&] {
    std::vector<std::string> lines;
    for (const LogEntry &e : readServerLog(server_->logfile())) {
      if (e.text.find("dbsage-planted") != std::string::npos && e.app != probeApp)
        lines.push_back(e.app + ": " + e.text);
    }
    return lines;
  };
  ASSERT_TRUE(planted().empty()) << planted().front();

  const auto run = [&](const std::string &database, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-dsn", server_->url(database), "-format", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto result = runDbsage(args, {"PGAPPNAME=dbsage-hostile-run"}, 60);
    EXPECT_TRUE(finishedReport(result)) << database << ": " << result.status << ": " << result.err;
    EXPECT_EQ(result.err, "") << database;
    return parseReport(result.out);
  };
  const auto twinBefore = verdicts(run("twin"), "");
  const auto hostile = verdicts(run("hostile"), "");
  const auto twinAfter = verdicts(run("twin"), "");
  const auto all = run("postgres", {"-all-databases"});

  EXPECT_EQ(planted(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a planted object ran a program";
  EXPECT_EQ(admin->scalar("SELECT rolsuper FROM pg_roles WHERE rolname = '" + owner + "'"), "f");

  // Single database: as in the twin, but for what changed between the
  // twin's two runs.
  EXPECT_TRUE(matchesBaseline(hostile, twinBefore, twinAfter));
  for (const char *found :
       {"Schema / Duplicate indexes detected (1 group(s)) [info]",
        "Schema / Foreign key(s) without a supporting index (1) [info]",
        "Autovacuum / Tables with excessive dead tuples (vacuum overdue) [warn]"}) {
    EXPECT_NE(std::ranges::find(hostile, found), hostile.end()) << found;
  }

  // All databases: the two side by side in one run.
  ASSERT_TRUE(all.is_object());
  EXPECT_EQ(all["databases"], nlohmann::json::array({"hostile", "postgres", "twin"}));
  const auto twinAll = verdicts(all, "twin");
  EXPECT_TRUE(matchesBaseline(verdicts(all, "hostile"), twinAll, twinAll));
}

} // namespace
} // namespace dbsage::testing

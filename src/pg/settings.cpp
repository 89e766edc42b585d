/*
 * Looks up pg_settings values by name through a map that takes string_view keys without building a
 * string. Int, Float and Bool all go through Get, so an absent name gives nullopt (or false), as
 * does text that does not parse. LoadSettingsStatement builds the query, and LoadSettings runs it
 * and fills a Settings row by row, stopping at the first query or scan error.
 */
#include "pg/settings.h"

#include "util/numparse.h"

namespace dbsage::pg {

std::optional<std::string_view> Settings::Get(std::string_view name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> Settings::Int(std::string_view name) const {
  const auto text = Get(name);
  if (!text) return std::nullopt;
  const auto value = util::parseInt64(*text);
  return value ? std::optional(*value) : std::nullopt;
}

std::optional<double> Settings::Float(std::string_view name) const {
  const auto text = Get(name);
  if (!text) return std::nullopt;
  const auto value = util::parseDouble(*text);
  return value ? std::optional(*value) : std::nullopt;
}

bool Settings::Bool(std::string_view name) const {
  // Get's optional compares unequal to "on" when empty, so a missing setting reads as false, the
  // same as "off".
  return Get(name) == "on";
}

Statement LoadSettingsStatement() {
  // Inside a statement's guarded transaction `setting` shows the guard's
  // values; reset_val keeps the session's own, which the checks judge.
  std::string guarded = "{";
  // Joins the names into an array literal such as {search_path,transaction_read_only,...}; none of
  // the guarded names holds a comma, quote or space, so no element needs quoting.
  for (const std::string_view name : GuardedSettings()) {
    if (guarded.size() > 1) guarded += ",";
    guarded += name;
  }
  guarded += "}";
  return {"SELECT name, CASE WHEN name = ANY ($1) THEN reset_val ELSE setting END FROM "
          "pg_catalog.pg_settings",
          {Param(guarded)}};
}

util::Result<Settings> LoadSettings(Conn &conn) {
  const Statement load = LoadSettingsStatement();
  auto rows = conn.Query(load.sql, load.params[0].text());
  if (!rows) return std::unexpected(rows.error());
  Settings settings;
  while (rows->Next()) {
    std::string name;
    std::string setting;
    if (auto status = rows->Scan(name, setting); !status) return std::unexpected(status.error());
    settings.Set(std::move(name), std::move(setting));
  }
  return settings;
}

} // namespace dbsage::pg

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pg/conn.h"

namespace dbsage::pg {

// Every row of pg_settings: name -> setting, exactly as the server reports
// it (base units, no suffix; booleans as on/off).
class Settings {
public:
  Settings() { values_.reserve(350); }

  void Set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }

  std::optional<std::string_view> Get(std::string_view name) const;
  // Present and a whole base-10 signed 64-bit integer; nullopt otherwise.
  std::optional<std::int64_t> Int(std::string_view name) const;
  // Present and a 64-bit floating-point number; nullopt otherwise.
  std::optional<double> Float(std::string_view name) const;
  // True only for the exact text "on".
  bool Bool(std::string_view name) const;

private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> values_;
};

util::Result<Settings> LoadSettings(Conn &conn);
// The statement LoadSettings reads, for Prefetch.
Statement LoadSettingsStatement();

} // namespace dbsage::pg

#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "pg/settings.h"

namespace dbsage::testing {

// Settings as pg_settings would report them, for eval* tests.
inline pg::Settings settingsOf(std::initializer_list<std::pair<std::string, std::string>> values) {
  pg::Settings settings;
  for (const auto &[name, value] : values) settings.Set(name, value);
  return settings;
}

} // namespace dbsage::testing

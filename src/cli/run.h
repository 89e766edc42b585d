#pragma once

#include <span>
#include <string>

#include "util/writer.h"

namespace dbsage::cli {

inline constexpr std::string_view kVersion = DBSAGE_VERSION;

// The whole program: parse, validate, analyse, write. Returns the exit
// status: 0 without a bad finding, 1 with one, 2 on usage or run errors.
int run(std::span<const std::string> args, util::Writer &out, util::Writer &err);

} // namespace dbsage::cli

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dbsage::cli {

// A postgres:// URL from the connection options, each part percent-encoded
// for its place; empty when user, host and database name are all empty. The
// port is used only together with a host, and not when it is 0.
std::string buildDSN(std::string_view user, std::string_view host, std::int64_t port,
                     std::string_view dbname);

} // namespace dbsage::cli

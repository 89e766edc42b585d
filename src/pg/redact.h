#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dbsage::pg {

// The passwords a connection string may carry, as libpq would read them: a
// URI's user information, a password query parameter (its name may be
// percent-encoded), or a keyword/value password. Each is listed as written
// and, where that differs, percent-decoded, since messages may quote either.
// More candidates than libpq would use is harmless: they are only masked.
std::vector<std::string> PasswordsIn(std::string_view conninfo);

// `message` with every occurrence of each secret masked. libpq's parse errors
// quote the string they failed on, and a server may echo a value back.
std::string RedactPasswords(std::string message, std::span<const std::string> secrets);

} // namespace dbsage::pg

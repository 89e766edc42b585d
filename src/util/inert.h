#pragma once

#include <string>
#include <string_view>

namespace dbsage::util {

// Makes text that other people wrote (names, query texts, server messages)
// safe to show on a terminal or in a document: C0 controls other than LF, DEL
// and C1 controls are written as visible escapes ("\x1b", "\r", "\t",
// "\u009b"), an invalid UTF-8 byte becomes U+FFFD, and each LF is replaced by
// `newline`, which the caller picks so that no text can start a line of its
// own. Everything else, printable non-ASCII included, is kept as it is.
std::string inert(std::string_view text, std::string_view newline);

} // namespace dbsage::util

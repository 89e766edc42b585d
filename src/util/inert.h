#pragma once

#include <string>
#include <string_view>

namespace dbsage::util {

// Whether a non-ASCII code point is one a reader would not see as itself: C1
// controls, white space other than the ASCII blank, format characters (bidi
// controls, zero-width and other invisible characters), line and paragraph
// separators, private use and noncharacters. Both %q and inert write these as
// escapes, so that a progress line and a report show a name alike.
bool hiddenCodePoint(char32_t r);

// Makes text that other people wrote (names, query texts, server messages)
// safe to show on a terminal or in a document: C0 controls other than LF and
// DEL are written as visible escapes ("\x1b", "\r", "\t"), each hidden code
// point as %q writes it ("\u009b", "\u202e", "\U000e0001"), an invalid UTF-8
// byte becomes U+FFFD, and each LF is replaced by `newline`, which the caller
// picks so that no text can start a line of its own. Everything else,
// printable non-ASCII included, is kept as it is.
std::string inert(std::string_view text, std::string_view newline);

} // namespace dbsage::util

// The option parser over arbitrary argument lists: it always ends in one of
// its three outcomes, with nothing written on success, the usage listing
// alone for help, and one message followed by the listing on failure.
#include <array>

#include "cli/flags.h"
#include "support.h"

using namespace dbsage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  // Arguments are separated by NUL bytes, as in a process's argument block.
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size && args.size() <= 32; ++i) {
    if (bytes[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(bytes[i]);
    }
  }
  cli::Options options;
  util::StringWriter err;
  const cli::ParseOutcome outcome = cli::parseOptions(args, options, err);
  const std::string usage = cli::usageText();
  switch (outcome) {
  case cli::ParseOutcome::Parsed:
    fuzz::require(err.text().empty(), "a successful parse wrote a message", err.text());
    break;
  case cli::ParseOutcome::Help:
    fuzz::require(err.text() == usage, "help wrote more than the usage listing", err.text());
    break;
  case cli::ParseOutcome::Failed: {
    static constexpr std::array<std::string_view, 5> kMessages{
        "flag provided but not defined: -", "invalid value \"", "flag needs an argument: -",
        "bad flag syntax: ", "invalid boolean value \""};
    const std::string &text = err.text();
    fuzz::require(text.size() > usage.size() && text.ends_with("\n" + usage),
                  "a failure must end with the usage listing", text);
    fuzz::require(
        std::ranges::any_of(kMessages, [&](std::string_view m) { return text.starts_with(m); }),
        "unexpected parser message", text);
    break;
  }
  default:
    fuzz::failure("parse outcome out of range");
  }
  // The port parser on its own: a value it accepts prints back as decimal.
  if (auto port = cli::parseIntOption(args.front()); port) {
    const std::string decimal = std::to_string(*port);
    const auto again = cli::parseIntOption(decimal);
    fuzz::require(again && *again == *port, "decimal form of a port reads back", decimal);
  }
  return 0;
}

/*
 * Hands run the arguments after the program name and writers on descriptors 1 and 2, returning its
 * status.
 */
#include <string>
#include <vector>

#include "cli/run.h"
#include "util/writer.h"

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  dbsage::util::FdWriter out(1, "/dev/stdout");
  dbsage::util::FdWriter err(2, "/dev/stderr");
  return dbsage::cli::run(args, out, err);
}

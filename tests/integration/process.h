#pragma once

#include <string>
#include <vector>

namespace dbsage::testing {

struct ProcessResult {
  int status = -1; // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs a program with extra environment entries ("NAME=value") and collects
// its standard output and error; standard input is /dev/null.
ProcessResult runProcess(const std::vector<std::string> &argv,
                         const std::vector<std::string> &extraEnv = {});

} // namespace dbsage::testing

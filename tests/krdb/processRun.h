// Runs a built program as a child process with a given standard input and collects its whole
// standard output, standard error and exit status.
#pragma once
#include <string>
#include <vector>

struct ProcessResult {
  std::string out;
  std::string err;
  int status;  // the exit status, or -1 when the program did not exit normally in time
};

// The child inherits the environment (KAVRIN_DB among it); it is killed after timeoutSec.
ProcessResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::string& input = "", int timeoutSec = 60);

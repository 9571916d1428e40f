// The service's command line. Pure; called once by main.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tarvel::service {

inline constexpr const char* kDefaultWorkDir = "./";

struct CommandLine {
  std::string workDir = kDefaultWorkDir;  // "-c"; "./" when absent or empty
  bool workDirGiven = false;              // "-c" gave a non-empty directory
  bool versionWanted = false;             // "--version": print the version, exit 0
};

// The usage text printed on standard error with exit status 2.
std::string Usage();

// Parses the arguments after the program name. "-c" takes its value as "-c dir", "-c=dir",
// "-cdir", "--c dir" or "--c=dir"; "--version" asks for the version; "--" ends the options. "-h"/"--help", an unknown option,
// a missing value or a stray argument fail with a one-line reason (empty for help); the
// caller prints it and the usage and exits with status 2.
[[nodiscard]] tesk::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

}  // namespace tarvel::service

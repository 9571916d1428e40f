/*
 * Reads the arguments in one left-to-right pass and stops at the first one it rejects, so a parsed
 * result comes back only when the whole list was acceptable.
 */
#include "src/service/options.h"

#include <string_view>

namespace tarvel::service {

std::string Usage() {
  return "usage: tarvel [-c dir] [--version]\n"
         "  -c dir\tWork dir (default \"./\"): data/config.json and defaults/ below it\n"
         "  --version\tprint the version and exit\n"
         "  -h\tthis help\n";
}

tesk::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size()) return tesk::Fail("unexpected argument: " + args[i + 1]);
      break;
    }
    // Testing the length first keeps front() off an empty string and also rejects a lone "-".
    if (arg.size() < 2 || arg.front() != '-') return tesk::Fail("unexpected argument: " + args[i]);
    if (arg == "--version") {
      line.versionWanted = true;
      continue;
    }

    // One or two dashes, as usual for single-letter options.
    std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
    if (name == "h" || name == "help") return tesk::Fail("");  // help: the usage alone
    // "--cdir" is refused here, while "-cdir" and "--c=dir" pass.
    if (name.empty() || name.front() != 'c' || (name.size() > 1 && arg.starts_with("--") &&
                                               name[1] != '=')) {
      return tesk::Fail("unknown option: " + args[i]);
    }

    std::string value;
    if (name.size() > 1) {
      // "-c=dir" and "-cdir" (the attached form is only for the single dash).
      value = std::string(name[1] == '=' ? name.substr(2) : name.substr(1));
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, so "-c --version" names a directory
      // called "--version".
      value = args[++i];
    } else {
      return tesk::Fail("option needs a value: " + args[i]);
    }
    // Both fields are rewritten on each "-c", so the last one wins: "-c a -c=" ends with the
    // default directory and workDirGiven false.
    line.workDirGiven = !value.empty();
    line.workDir = value.empty() ? kDefaultWorkDir : value;
  }
  return line;
}

}  // namespace tarvel::service

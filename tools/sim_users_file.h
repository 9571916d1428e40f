// The simulated bridge's pairings on disk, so that a restarted simulator knows the users it
// registered, as a bridge keeps its whitelist across reboots. Called with the simulator's
// lock held (writes) or before it serves (the first read).
#pragma once

#include <optional>
#include <set>
#include <string>

namespace tarvel::sim {

// The user names in `path`, a JSON array of strings; none when the file does not exist.
// Nothing, with the reason in `error`, when it cannot be read or is not such an array.
std::optional<std::set<std::string>> ReadUsersFile(const std::string& path, std::string& error);

// Replaces `path` with `users` at once (a temporary file renamed over it), readable by the
// owner only. False, with the reason in `error`, when that fails.
bool WriteUsersFile(const std::string& path, const std::set<std::string>& users,
                    std::string& error);

}  // namespace tarvel::sim

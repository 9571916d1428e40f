/*
 * Makes a uniquely named directory and takes its whole tree away again when the object goes. The
 * constructor fixes the path once, or throws when there is no directory to work in. The file
 * helpers resolve their names against that path on each call.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvel::testing {

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so afterwards `pattern` holds the real name.
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;  // a leftover temp directory is no reason to fail a test
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  // The iterator enters a directory only on its next step, so restoring the owner's rights first
  // lets it open one that a test had locked.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ignored)) {
    if (entry.is_directory(ignored)) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path, ignored);
}

// Needs a relative name: operator/ lets an absolute one replace the base.
std::string TempDir::Join(std::string_view relative) const {
  return (std::filesystem::path(path) / relative).string();
}

void TempDir::WriteFile(std::string_view relative, std::string_view content) const {
  std::filesystem::path file = Join(relative);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string TempDir::ReadFile(std::string_view relative) const {
  std::ifstream in(Join(relative), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace tarvel::testing

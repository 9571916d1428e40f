// A fresh directory under the system temp directory, removed with everything in it when
// the object goes. For tests that need real files; one test thread uses it.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }
  // Path() joined with a relative path.
  std::string Join(std::string_view relative) const;
  // Writes `content` to the relative path, creating missing directories.
  void WriteFile(std::string_view relative, std::string_view content) const;
  // The whole file; empty when it cannot be read.
  std::string ReadFile(std::string_view relative) const;

 private:
  std::string path;
};

}  // namespace tarvel::testing

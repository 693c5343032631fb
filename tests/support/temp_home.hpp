#pragma once
// A fresh private directory for one test (mode 0700 under $TMPDIR or /tmp), removed
// with everything in it when the fixture goes away, permissions notwithstanding.
#include <filesystem>

namespace tavolet::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Where tavolet-service puts its files when HOME is this directory (Linux layout).
  std::filesystem::path data_dir() const { return path_ / ".local" / "share" / "tavolet"; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavolet::testing

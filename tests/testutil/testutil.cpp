#include "testutil/testutil.hpp"

#include <cstdlib>
#include <stdexcept>

namespace orvane::testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // best effort; a leftover temp dir harms nothing
}

std::filesystem::path TestDataDir() {
  if (const char* dir = std::getenv("ORVANE_TESTDATA")) return dir;
  return std::filesystem::path(ORVANE_SOURCE_DIR) / "tests" / "testdata";
}

}  // namespace orvane::testutil

// orvane-statetest FILE|DIR...: runs Ethereum state tests on the rules-1 contract machine.
// Prints "PASS|FAIL|SKIP file name fork index" per case (a reason after '#' for the last two)
// and "N passed, N failed, N skipped" last; exits 0 only when nothing failed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "statetest/state_test.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::statetest::CaseReport;
using orvane::statetest::RunOptions;
using orvane::statetest::Verdict;

void Usage() {
  std::fprintf(stderr,
               "usage: orvane-statetest [--fork NAME] [--budget SECONDS] FILE|DIR...\n"
               "  --fork NAME       the fork whose cases run (default Cancun); others are "
               "skipped\n"
               "  --budget SECONDS  time allowed per case; a case over it is skipped\n");
}

// The .json files under each argument, directories walked recursively, in sorted order.
std::vector<std::string> CollectFiles(const std::vector<std::string>& args, bool& ok) {
  // Clears ok when an argument is neither a folder nor a regular file, and never sets it to true,
  // so the caller must start it as true. The remaining arguments are still collected.
  std::vector<std::string> files;
  for (const std::string& arg : args) {
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<std::string> found;
      for (auto it = fs::recursive_directory_iterator(arg, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".json") {
          found.push_back(it->path().string());
        }
      }
      // Directory iteration order is unspecified, so sorting makes runs comparable. Only the files
      // within one folder argument are sorted; the arguments keep their command-line order.
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else if (fs::is_regular_file(arg, ec)) {
      // A file named directly is taken whatever its extension.
      files.push_back(arg);
    } else {
      std::fprintf(stderr, "orvane-statetest: no such file or folder: %s\n", arg.c_str());
      ok = false;
    }
  }
  return files;
}

// Returns 0 when nothing failed or help was asked for, 1 for a failed case or a missing path, and
// 2 for a bad command line. Options are all parsed before the first file runs, so their position
// among the paths does not matter.
int Run(int argc, char** argv) {
  RunOptions options;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // As the last argument, --fork has no value and falls through to the '-' branch below, which
    // prints the usage and returns 2. The same holds for --budget.
    if (arg == "--fork" && i + 1 < argc) {
      options.fork = argv[++i];
    } else if (arg == "--budget" && i + 1 < argc) {
      char* end = nullptr;
      const double seconds = std::strtod(argv[++i], &end);
      // Rejects text with no number at all, trailing characters as in "5s", and negative values.
      if (end == argv[i] || *end != '\0' || seconds < 0) {
        Usage();
        return 2;
      }
      // 1.5 becomes 1500 ms; any fraction of a millisecond is cut off.
      options.budget = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      Usage();
      return 2;
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) {
    Usage();
    return 2;
  }
  bool ok = true;
  // A missing path does not stop the run: the files found are still tested, and ok turns the exit
  // code to 1 at the end.
  const std::vector<std::string> files = CollectFiles(paths, ok);
  size_t passed = 0, failed = 0, skipped = 0;
  for (const std::string& file : files) {
    orvane::statetest::RunFile(file, options, [&](const CaseReport& r) {
      const char* word = r.verdict == Verdict::kPass   ? "PASS"
                         : r.verdict == Verdict::kFail ? "FAIL"
                                                       : "SKIP";
      if (r.reason.empty()) {
        std::printf("%s %s %s %s %zu\n", word, r.file.c_str(), r.name.c_str(), r.fork.c_str(),
                    r.index);
      } else {
        std::printf("%s %s %s %s %zu # %s\n", word, r.file.c_str(), r.name.c_str(), r.fork.c_str(),
                    r.index, r.reason.c_str());
      }
      (r.verdict == Verdict::kPass ? passed : r.verdict == Verdict::kFail ? failed : skipped)++;
    });
    // Piped output is usually block-buffered, so flushing here shows each file's results before
    // the next file starts.
    std::fflush(stdout);
  }
  std::printf("%zu passed, %zu failed, %zu skipped\n", passed, failed, skipped);
  return ok && failed == 0 ? 0 : 1;
}

}  // namespace

// An exception that escapes Run ends the whole run with 1, without the summary line.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane-statetest: %s\n", e.what());
    return 1;
  }
}

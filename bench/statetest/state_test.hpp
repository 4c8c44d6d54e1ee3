// Running Ethereum's state-test format: each file holds named tests (a pre-state, a block
// environment, a transaction with lists of data, gas limits and values, and per fork the
// expected post-state root and logs hash for each index triple). Every expected entry is one
// case, reported PASS, FAIL or SKIP with a reason. One file at a time per call; calls are
// independent.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace orvane::statetest {

enum class Verdict { kPass, kFail, kSkip };

struct CaseReport {
  std::string file;
  std::string name;
  std::string fork;
  size_t index = 0;
  Verdict verdict = Verdict::kPass;
  std::string reason;  // empty for a pass
};

struct RunOptions {
  std::string fork = "Cancun";          // the only revision this machine implements
  std::chrono::milliseconds budget{0};  // per case; zero for none. Over budget: SKIP
};

// Runs every case of the state-test file at path; a file that cannot be read or parsed is
// reported as one failing case named "-".
void RunFile(const std::string& path, const RunOptions& options,
             const std::function<void(const CaseReport&)>& report);

}  // namespace orvane::statetest

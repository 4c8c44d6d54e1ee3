/*
 * Walks bytecode once from the start to build the padded copy and the jump-destination bitmap.
 */
#include "core/evm/analysis.hpp"

#include <cstring>

#include "core/evm/instructions.hpp"

namespace orvane::evm {

CodeAnalysis Analyze(std::span<const uint8_t> code) {
  CodeAnalysis a;
  a.size = code.size();
  a.padded.assign(code.begin(), code.end());
  a.padded.resize(a.padded.size() + 33, 0);
  a.jumpdests.assign((code.size() + 63) / 64, 0);
  for (size_t pc = 0; pc < code.size(); ++pc) {
    const uint8_t op = code[pc];
    if (op == OP_JUMPDEST) {
      a.jumpdests[pc / 64] |= uint64_t{1} << (pc % 64);
    } else if (op >= OP_PUSH1 && op <= OP_PUSH32) {
      // Skips the immediate so its bytes are never marked: a PUSH2 at 4 moves pc to 6, and the
      // loop resumes at 7.
      pc += op - OP_PUSH1 + 1;
    }
  }
  return a;
}

}  // namespace orvane::evm

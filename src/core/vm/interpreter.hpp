// VM: the byte-code interpreter. Execute runs one contract frame to its end on the caller's
// thread and reports everything through the ExecutionResult; no contract can make it fail by
// other means, crash or run forever. A VM is not changed by Execute, so one may serve several
// runs in turn; the StateAccess it holds is owned by the caller.
#pragma once

#include <cstdint>

#include "core/vm/contract.hpp"

namespace orvane::vm {

// Hashing and logging cost the same whatever the size of their data, so a run's totals are
// bounded instead: far above what ordinary contracts hash or log, low enough that no run can
// stall the node hashing or fill its memory with log copies of the same bytes.
inline constexpr uint64_t kMaxHashedBytes = uint64_t{16} << 20;
inline constexpr uint64_t kMaxLogBytes = uint64_t{1} << 20;
inline const Error ErrHashLimit = Errorf("hashed data exceeds {} bytes", kMaxHashedBytes);
inline const Error ErrLogLimit = Errorf("log data exceeds {} bytes", kMaxLogBytes);

struct BlockContext {
  uint64_t Timestamp = 0;
  uint64_t Number = 0;
  uint64_t GasLimit = 0;
};

class VM {
 public:
  VM(const BlockContext& ctx, StateAccess& state) : blockCtx_(ctx), stateAccess_(state) {}

  // Runs the frame's code, charging its meter and reading and writing its storage. Storage
  // writes are never undone here, also not on REVERT or an error end.
  ExecutionResult Execute(Contract& contract) const;

 private:
  BlockContext blockCtx_;
  StateAccess& stateAccess_;
};

VM NewVM(const BlockContext& ctx, StateAccess& state);

}  // namespace orvane::vm

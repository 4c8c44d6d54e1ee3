// The contract frame handed to the interpreter for one creation or call, the two interfaces
// through which a run reaches the world (balances and the frame's storage), and the result of
// a run. A frame and its meter belong to one run; the interfaces are held by reference and
// are owned by the executor.
#pragma once

#include <cstdint>
#include <vector>

#include "core/common/bigint.hpp"
#include "core/common/error.hpp"
#include "core/types/address.hpp"
#include "core/types/records.hpp"
#include "core/vm/gas.hpp"
#include "core/vm/opcodes.hpp"

namespace orvane::vm {

// Account balances as a run sees them.
class StateAccess {
 public:
  virtual ~StateAccess() = default;
  // Balance of any address; 0 for one without an account.
  virtual BigInt GetBalance(const types::Address& address) = 0;
};

// The storage slots of the executing contract.
class ContractStorage {
 public:
  virtual ~ContractStorage() = default;
  // The value of a slot; 32 zero bytes for one never set.
  virtual types::Hash Get(const types::Hash& key) = 0;
  virtual void Set(const types::Hash& key, const types::Hash& value) = 0;
};

struct Contract {
  types::Address Caller;
  types::Address Address;
  BigInt Value;  // never negative
  types::Bytes Code;
  vm::Gas Gas;
  ContractStorage& Storage;

  // The byte at pc, or STOP past the end of the code.
  OpCode GetOp(uint64_t pc) const;
  // Exactly size bytes from pc on; positions past the end of the code read as zero.
  types::Bytes GetBytesAt(uint64_t pc, uint64_t size) const;
};

Contract NewContract(const types::Address& caller, const types::Address& addr, BigInt value,
                     uint64_t gas, types::Bytes code, ContractStorage& storage);

// The run ended with REVERT.
inline const Error ErrExecutionReverted = Error::New("execution reverted");

struct ExecutionResult {
  types::Bytes ReturnData;  // RETURN or REVERT data, else empty
  uint64_t GasUsed = 0;
  Error Err;              // empty on a normal end
  bool Reverted = false;  // ended with REVERT
  std::vector<types::Log> Logs;
};

}  // namespace orvane::vm

/*
 * Reads beyond the code give STOP or zero bytes instead of failing, and NewContract builds a frame
 * around a fresh meter.
 */
#include "core/vm/contract.hpp"

#include <algorithm>
#include <utility>

namespace orvane::vm {

OpCode Contract::GetOp(uint64_t pc) const {
  return pc < Code.size() ? static_cast<OpCode>(Code[pc]) : OpCode::STOP;
}

types::Bytes Contract::GetBytesAt(uint64_t pc, uint64_t size) const {
  types::Bytes out(size, 0);
  if (pc < Code.size()) {
    // Cannot wrap, as pc is inside the code: for 10 bytes, pc 8 and size 4, two are copied.
    uint64_t n = std::min<uint64_t>(size, Code.size() - pc);
    std::copy_n(Code.begin() + pc, n, out.begin());
  }
  return out;
}

Contract NewContract(const types::Address& caller, const types::Address& addr, BigInt value,
                     uint64_t gas, types::Bytes code, ContractStorage& storage) {
  return Contract{caller, addr, std::move(value), std::move(code), NewGas(gas), storage};
}

}  // namespace orvane::vm

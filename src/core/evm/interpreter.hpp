// The baseline interpreter of the contract machine (Cancun revision): runs one frame of code
// against a Host and returns how it ended, the gas left and the refund it earned. Stateless;
// each call is independent, so concurrent calls with distinct hosts are safe.
#pragma once

#include <atomic>

#include "core/evm/analysis.hpp"
#include "core/evm/host.hpp"

namespace orvane::evm {

// Per instruction, in this order: an opcode undefined at Cancun fails; too few stack items
// fail; too many after the instruction fail; the static gas is charged (failing when short).
// The instruction then charges its dynamic costs (memory, cold access, copies) before acting.
// `cancel`, when given and set, stops the frame at its next jump with Status::kCancelled.
ExecutionResult Execute(Host& host, const Message& msg, const CodeAnalysis& code,
                        const std::atomic<bool>* cancel = nullptr) noexcept;

}  // namespace orvane::evm

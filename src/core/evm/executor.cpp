/*
 * Carries out nested calls and contract creations for one transaction over a shared Overlay. Call
 * sends a message to MessageCall, or to Create, which derives the new address and hands over to
 * CreateAt. MessageCall and Create check depth and balance before changing any state. The frame
 * then runs between a snapshot and a possible revert, so its value transfer is undone together
 * with whatever its code did. Execute receives this object as its host, so nested frames re-enter
 * Call and share the same overlay and analysis cache.
 */
#include "core/evm/executor.hpp"

#include <algorithm>
#include <cstring>

#include "core/crypto/digest.hpp"
#include "core/evm/interpreter.hpp"
#include "core/evm/precompiles.hpp"

namespace orvane::evm {

namespace {

constexpr int64_t kCodeDepositPerByte = 200;

ExecutionResult Refused(Status status, int64_t gas_left) {
  ExecutionResult r;
  r.status = status;
  r.gas_left = gas_left;
  return r;
}

Address LastTwenty(const crypto::Digest& d) {
  Address a;
  std::copy(d.end() - 20, d.end(), a.bytes.begin());
  return a;
}

}  // namespace

Address CreateAddress(const Address& sender, uint64_t nonce) {
  // rlp([sender, nonce]): both items are short, so the list header is one byte.
  uint8_t buf[1 + 21 + 9];
  // Leaves buf[0] free for the list header, which depends on the finished length.
  size_t n = 1;
  buf[n++] = 0x80 + 20;
  std::memcpy(buf + n, sender.bytes.data(), 20);
  n += 20;
  // RLP writes zero as the empty string 0x80, not as a 0x00 byte.
  if (nonce == 0) {
    buf[n++] = 0x80;
  } else if (nonce < 0x80) {
    buf[n++] = static_cast<uint8_t>(nonce);
  } else {
    // Larger nonces are a length byte, then big-endian bytes without leading zeros: 0x400 becomes
    // 82 04 00.
    int len = 0;
    for (uint64_t v = nonce; v != 0; v >>= 8) ++len;
    buf[n++] = static_cast<uint8_t>(0x80 + len);
    for (int i = len - 1; i >= 0; --i) buf[n++] = static_cast<uint8_t>(nonce >> (8 * i));
  }
  // The payload is at most 21 + 9 = 30 bytes, within the 55 a one-byte header can express; nonce 5
  // gives 22 bytes and 0xd6.
  buf[0] = static_cast<uint8_t>(0xc0 + (n - 1));
  return LastTwenty(crypto::Keccak256Digest({buf, n}));
}

Address Create2Address(const Address& sender, const Uint256& salt,
                       std::span<const uint8_t> initcode) {
  uint8_t buf[1 + 20 + 32 + 32];
  buf[0] = 0xff;
  std::memcpy(buf + 1, sender.bytes.data(), 20);
  salt.ToBigEndian(buf + 21);
  const auto code_hash = crypto::Keccak256Digest(initcode);
  std::memcpy(buf + 53, code_hash.data(), 32);
  return LastTwenty(crypto::Keccak256Digest(buf));
}

Hash Executor::GetCodeHash(const Address& addr) {
  if (state_.IsEmpty(addr)) return Hash{};
  return state_.CodeHash(addr);
}

size_t Executor::CopyCode(const Address& addr, size_t offset, std::span<uint8_t> out) {
  const Bytes& code = *state_.Code(addr);
  // Returning here also keeps the subtraction below from wrapping.
  if (offset >= code.size()) return 0;
  const size_t n = std::min(out.size(), code.size() - offset);
  std::memcpy(out.data(), code.data() + offset, n);
  return n;
}

void Executor::EmitLog(const Address& addr, std::span<const Hash> topics,
                       std::span<const uint8_t> data) {
  state_.AddLog(Log{addr, {topics.begin(), topics.end()}, {data.begin(), data.end()}});
}

// Keyed by code hash, so accounts with identical code share one entry. The reference stays valid
// while nested frames add entries, because nothing is erased and rehashing does not move the
// analysis.
const CodeAnalysis& Executor::AnalysisOf(const Address& addr) {
  const Hash hash = state_.CodeHash(addr);
  auto it = analyses_.find(hash);
  if (it == analyses_.end()) {
    it = analyses_.emplace(hash, std::make_unique<CodeAnalysis>(Analyze(*state_.Code(addr)))).first;
  }
  return *it->second;
}

ExecutionResult Executor::Call(const Message& msg) {
  if (msg.kind == CallKind::kCreate || msg.kind == CallKind::kCreate2) return Create(msg);
  return MessageCall(msg);
}

ExecutionResult Executor::MessageCall(const Message& msg) {
  if (msg.depth > kMaxCallDepth) return Refused(Status::kCallDepthExceeded, msg.gas);
  // A delegate call's value is only apparent, so it needs no balance. CALLCODE needs the balance,
  // though nothing is moved for it below.
  const bool transfers = msg.kind == CallKind::kCall || msg.kind == CallKind::kCallCode;
  if (transfers && state_.Balance(msg.sender) < msg.value) {
    return Refused(Status::kInsufficientBalance, msg.gas);
  }
  // Taken before the transfer, so a failed call returns the value too.
  const size_t snapshot = state_.Snapshot();
  const bool precompile = IsPrecompile(msg.code_address);
  if (msg.kind == CallKind::kCall) {
    // A call without value to an account that does not exist creates nothing.
    if (!msg.value.IsZero() || precompile || state_.Exists(msg.recipient)) {
      state_.SubBalance(msg.sender, msg.value);
      state_.AddBalance(msg.recipient, msg.value);
    }
  } else if (msg.kind == CallKind::kStaticCall) {
    // Touches the target as Ethereum does, so an existing empty account is removed.
    state_.AddBalance(msg.recipient, 0);
  }
  ExecutionResult r;
  if (precompile) {
    r = RunPrecompile(msg.code_address, msg.input, msg.gas);
  } else if (state_.Code(msg.code_address)->empty()) {
    // Without code the call succeeds at once, keeping the transfer and all its gas.
    r.gas_left = msg.gas;
  } else {
    r = Execute(*this, msg, AnalysisOf(msg.code_address), cancel_);
  }
  if (r.status != Status::kSuccess) state_.Revert(snapshot);
  return r;
}

ExecutionResult Executor::Create(const Message& msg) {
  if (msg.depth > kMaxCallDepth) return Refused(Status::kCallDepthExceeded, msg.gas);
  if (state_.Balance(msg.sender) < msg.value) {
    return Refused(Status::kInsufficientBalance, msg.gas);
  }
  const uint64_t nonce = state_.Nonce(msg.sender);
  if (nonce == UINT64_MAX) return Refused(Status::kNonceOverflow, msg.gas);
  // Bumped before CreateAt takes its snapshot, so a failed creation still uses up the nonce; the
  // address below is derived from the old value.
  state_.SetNonce(msg.sender, nonce + 1);
  const Address addr = msg.kind == CallKind::kCreate
                           ? CreateAddress(msg.sender, nonce)
                           : Create2Address(msg.sender, msg.salt, msg.input);
  return CreateAt(msg, addr);
}

ExecutionResult Executor::CreateAt(const Message& msg, const Address& addr) {
  // Precedes the snapshot, so the address stays marked as accessed even if the creation is
  // reverted.
  state_.AccessAccount(addr);
  // No creation over an account that has a nonce, code or storage.
  if (state_.Nonce(addr) != 0 || !state_.Code(addr)->empty() || state_.HasStorage(addr)) {
    // Unlike the depth and balance refusals, a collision consumes all the gas.
    return Refused(Status::kAddressCollision, 0);
  }
  const size_t snapshot = state_.Snapshot();
  state_.CreateAccount(addr);
  state_.SubBalance(msg.sender, msg.value);
  state_.AddBalance(addr, msg.value);

  Message frame = msg;
  frame.recipient = addr;
  frame.code_address = addr;
  // The initcode runs with empty call data; its bytes reach Execute through the analysis instead.
  frame.input = {};
  ExecutionResult r;
  if (msg.input.empty()) {
    r.gas_left = msg.gas;
  } else {
    const CodeAnalysis initcode = Analyze(msg.input);
    r = Execute(*this, frame, initcode, cancel_);
  }
  if (r.status != Status::kSuccess) {
    state_.Revert(snapshot);
    // Returns the frame's own result, so revert data and unspent gas reach the caller.
    return r;
  }
  // For initcode that succeeded but whose output cannot be deployed: undoes the frame and forfeits
  // the remaining gas.
  auto fail = [&](Status status) {
    state_.Revert(snapshot);
    return Refused(status, 0);
  };
  if (r.output.size() > kMaxCodeSize) return fail(Status::kCodeSizeExceeded);
  if (!r.output.empty() && r.output[0] == 0xef) return fail(Status::kInvalidCodePrefix);
  // The size check above bounds this product; 100 bytes of code cost 20000 gas.
  const int64_t deposit = kCodeDepositPerByte * static_cast<int64_t>(r.output.size());
  if (r.gas_left < deposit) return fail(Status::kOutOfGas);
  r.gas_left -= deposit;
  if (!r.output.empty()) state_.SetCode(addr, std::move(r.output));
  // The output was the deployed code, not return data, so a successful creation reports only its
  // address.
  r.output.clear();
  r.create_address = addr;
  return r;
}

}  // namespace orvane::evm

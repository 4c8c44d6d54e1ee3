// Executor: the Host the interpreter runs against within one transaction. It serves state
// through an Overlay and carries out nested calls and creations: depth and balance checks,
// value transfers, precompiles, contract addresses, code deposit rules, and undoing a failed
// frame's changes. One transaction, one thread; holds the Overlay by reference.
#pragma once

#include <atomic>
#include <memory>
#include <unordered_map>

#include "core/evm/analysis.hpp"
#include "core/evm/host.hpp"
#include "core/evm/overlay.hpp"

namespace orvane::evm {

inline constexpr int kMaxCallDepth = 1024;
inline constexpr size_t kMaxCodeSize = 24576;
inline constexpr size_t kMaxInitcodeSize = 2 * kMaxCodeSize;

// The address CREATE gives: the last 20 bytes of Keccak-256(rlp([sender, nonce])).
Address CreateAddress(const Address& sender, uint64_t nonce);
// The address CREATE2 gives: the last 20 bytes of Keccak-256(0xff ‖ sender ‖ salt ‖
// Keccak-256(initcode)).
Address Create2Address(const Address& sender, const Uint256& salt,
                       std::span<const uint8_t> initcode);

class Executor final : public Host {
 public:
  Executor(Overlay& state, const BlockContext& block, const TxContext& tx,
           const std::atomic<bool>* cancel = nullptr)
      : state_(state), block_(block), tx_(tx), cancel_(cancel) {}
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // A creation at addr, the sender's nonce already bumped (a creating transaction).
  ExecutionResult CreateAt(const Message& msg, const Address& addr);

  bool IsLive(const Address& addr) override { return !state_.IsEmpty(addr); }
  Uint256 GetBalance(const Address& addr) override { return state_.Balance(addr); }
  size_t GetCodeSize(const Address& addr) override { return state_.Code(addr)->size(); }
  Hash GetCodeHash(const Address& addr) override;
  size_t CopyCode(const Address& addr, size_t offset, std::span<uint8_t> out) override;
  Uint256 GetStorage(const Address& addr, const Uint256& key) override {
    return state_.GetStorage(addr, key);
  }
  StorageStatus SetStorage(const Address& addr, const Uint256& key, const Uint256& value) override {
    return state_.SetStorage(addr, key, value);
  }
  Uint256 GetTransientStorage(const Address& addr, const Uint256& key) override {
    return state_.GetTransient(addr, key);
  }
  void SetTransientStorage(const Address& addr, const Uint256& key, const Uint256& value) override {
    state_.SetTransient(addr, key, value);
  }
  Access AccessAccount(const Address& addr) override { return state_.AccessAccount(addr); }
  Access AccessStorage(const Address& addr, const Uint256& key) override {
    return state_.AccessStorage(addr, key);
  }
  void EmitLog(const Address& addr, std::span<const Hash> topics,
               std::span<const uint8_t> data) override;
  void SelfDestruct(const Address& addr, const Address& beneficiary) override {
    state_.SelfDestruct(addr, beneficiary);
  }
  ExecutionResult Call(const Message& msg) override;
  const BlockContext& GetBlockContext() override { return block_; }
  const TxContext& GetTxContext() override { return tx_; }
  Hash GetBlockHash(uint64_t number) override { return state_.backend().GetBlockHash(number); }

 private:
  ExecutionResult MessageCall(const Message& msg);
  ExecutionResult Create(const Message& msg);
  // The analysis of addr's code, made once per code hash in this transaction.
  const CodeAnalysis& AnalysisOf(const Address& addr);

  Overlay& state_;
  const BlockContext& block_;
  const TxContext& tx_;
  const std::atomic<bool>* cancel_;
  std::unordered_map<Hash, std::unique_ptr<CodeAnalysis>> analyses_;
};

}  // namespace orvane::evm

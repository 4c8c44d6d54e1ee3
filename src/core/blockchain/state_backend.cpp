/*
 * Answers the machine's reads of accounts, storage and block hashes from the state and the chain
 * database. SetBlock must come before the reads of a block, since GetBlockHash counts back from
 * height_ and grows ancestors_ from the parent given there. codes_ and links_ outlive a block and
 * spare repeated hashing and database reads; both are emptied when they outgrow their limits.
 */
#include "core/blockchain/state_backend.hpp"

#include <algorithm>
#include <utility>

#include "core/crypto/digest.hpp"
#include "core/state/state_db.hpp"
#include "core/storage/chain_db.hpp"

namespace orvane::blockchain {
namespace {

// Codes and block links kept at most before the caches start over.
constexpr size_t kMaxCachedCodes = 4096;
constexpr size_t kMaxCachedLinks = 4096;
constexpr uint64_t kBlockHashWindow = 256;

}  // namespace

evm::Uint256 WordOf(const BigInt& v) {
  uint8_t bytes[32];
  v.FillMagnitudeBytes(bytes);
  return evm::Uint256::FromBigEndian32(bytes);
}

std::string RunFailureText(evm::Status status) {
  return status == evm::Status::kRevert ? "execution reverted" : evm::StatusText(status);
}

void StateBackend::SetBlock(uint64_t height, const types::Hash& parent) {
  height_ = height;
  // The new block may be on another branch, so the ancestry found for the previous one cannot be
  // reused.
  ancestors_.clear();
  if (height > 0) Remember(parent, height - 1, std::nullopt);
  ancestors_.push_back(parent);
}

void StateBackend::Remember(const types::Hash& hash, uint64_t height,
                            std::optional<types::Hash> prev) {
  // An unknown parent is not recorded, which leaves parentOf free to ask the chain database later.
  if (!prev) return;
  if (links_.size() >= kMaxCachedLinks) {
    // Keep what a change of branch and BLOCKHASH may still ask for.
    std::erase_if(links_, [&](const auto& e) { return e.second.height + 1024 < height_; });
    if (links_.size() >= kMaxCachedLinks) links_.clear();
  }
  links_[hash] = Link{height, *prev};
}

std::optional<evm::AccountInfo> StateBackend::GetAccount(const types::Address& addr) {
  auto acc = sdb_.GetAccount(addr);
  if (!acc) return std::nullopt;
  evm::AccountInfo info;
  info.nonce = acc->Nonce;
  if (acc->Balance) info.balance = WordOf(*acc->Balance);
  if (acc->IsContract()) {
    // The reference is into codes_, which a later codeOf call may clear, so use it before the next
    // lookup.
    const Code& code = codeOf(addr, acc->CodeHash);
    info.code = code.bytes;
    info.code_hash = code.keccak;
  }
  // Storage is only ever written by code running at the address, which leaves it a nonce
  // or code: the creation checks on those already refuse such an address.
  info.has_storage = false;
  return info;
}

evm::Uint256 StateBackend::GetStorage(const types::Address& addr, const evm::Uint256& key) {
  return evm::HashToWord(sdb_.GetStorage(addr, evm::WordToHash(key)));
}

types::Hash StateBackend::GetBlockHash(uint64_t number) {
  // At height 300, blocks 44 to 299 are answered. Testing number >= height_ first keeps the
  // subtraction from wrapping.
  if (number >= height_ || height_ - number > kBlockHashWindow) return types::Hash{};
  const size_t index = height_ - 1 - number;
  // Extends the ancestry one parent at a time, only as far as asked, and keeps it for later calls
  // in the same block. At height 300, number 297 has index 2 and needs two steps beyond the
  // parent.
  while (ancestors_.size() <= index) {
    const uint64_t height = height_ - ancestors_.size();  // of ancestors_.back()
    if (height == 0) break;
    auto prev = parentOf(ancestors_.back(), height);
    // The gap is not cached, so a later call tries again from the same ancestor.
    if (!prev) break;
    ancestors_.push_back(*prev);
  }
  return index < ancestors_.size() ? ancestors_[index] : types::Hash{};
}

const StateBackend::Code& StateBackend::codeOf(const types::Address& addr,
                                               const types::Hash& stateHash) {
  // Keyed by the state's code hash, so accounts with the same code share one entry and one Keccak
  // run.
  auto it = codes_.find(stateHash);
  if (it != codes_.end()) return it->second;
  if (codes_.size() >= kMaxCachedCodes) codes_.clear();
  Code code;
  auto bytes = std::make_shared<evm::Bytes>(sdb_.GetCode(addr));
  // Empty code keeps the default, kEmptyCodeHash.
  if (!bytes->empty()) {
    const auto digest = crypto::Keccak256Digest(*bytes);
    std::copy(digest.begin(), digest.end(), code.keccak.bytes.begin());
  }
  code.bytes = std::move(bytes);
  return codes_.emplace(stateHash, std::move(code)).first->second;
}

std::optional<types::Hash> StateBackend::parentOf(const types::Hash& hash, uint64_t height) {
  if (auto it = links_.find(hash); it != links_.end()) return it->second.prev;
  if (!chainDB_) return std::nullopt;
  auto block = chainDB_->GetBlockByHash(hash);
  if (!block || !block->Header) return std::nullopt;
  // Saved so that the walk for the next block finds this step in links_ without reading the
  // database.
  Remember(hash, height, block->Header->PrevBlockHash);
  return block->Header->PrevBlockHash;
}

}  // namespace orvane::blockchain

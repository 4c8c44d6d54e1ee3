#include "core/state/state_db.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/crypto/digest.hpp"

namespace orvane::state {

namespace {

std::span<const uint8_t> KeyOf(const types::Address& addr) { return {addr.data(), addr.size()}; }

// A balance that is absent from the stored account counts as zero.
BigInt BalanceOf(const types::Account& a) { return a.Balance ? *a.Balance : BigInt(); }

}  // namespace

types::Hash CodeHashOf(std::span<const uint8_t> code) {
  types::Hash h;
  h.bytes = crypto::Sha256(code);
  return h;
}

StateDB::StateDB() : trie_(NewTrie()) {}

std::optional<types::Account> StateDB::loadAccount(const types::Address& addr) const {
  auto value = trie_->Get(KeyOf(addr));
  if (!value) return std::nullopt;
  auto account = types::DecodeAccount(*value);
  if (!account) return std::nullopt;
  return std::move(*account);
}

types::Account StateDB::loadOrCreateAccount(const types::Address& addr) const {
  if (auto a = loadAccount(addr)) return std::move(*a);
  return types::NewAccount(addr);
}

Error StateDB::storeAccount(const types::Account& account) {
  auto encoded = types::Encode(account);
  if (!encoded) return Wrap(encoded.error(), "encode account");
  const auto key = KeyOf(account.Address);
  touchLocked(account.Address, key);
  trie_->Put(key, *encoded);
  return {};
}

void StateDB::touchLocked(const types::Address& addr, std::span<const uint8_t> key) {
  auto dirty = dirty_.find(addr);
  auto undo = undo_.find(addr);
  if (dirty != dirty_.end() && undo != undo_.end()) return;
  auto now = trie_->Get(key);
  if (dirty == dirty_.end()) dirty_.emplace(addr, now);
  if (undo == undo_.end()) undo_.emplace(addr, std::move(now));
}

Error StateDB::addBalance(const types::Address& addr, const BigInt& amount) {
  types::Account a = loadOrCreateAccount(addr);
  a.Balance = BalanceOf(a) + amount;
  return storeAccount(a);
}

Error StateDB::subBalance(const types::Address& addr, const BigInt& amount) {
  types::Account a = loadOrCreateAccount(addr);
  BigInt balance = BalanceOf(a);
  if (balance < amount) {
    return Errorf("insufficient balance: have {}, want {}", balance.ToDecimal(), amount.ToDecimal());
  }
  a.Balance = balance - amount;
  return storeAccount(a);
}

std::optional<types::Account> StateDB::GetAccount(const types::Address& addr) const {
  std::shared_lock lock(mu_);
  return loadAccount(addr);
}

types::Account StateDB::GetOrCreateAccount(const types::Address& addr) const {
  std::shared_lock lock(mu_);
  return loadOrCreateAccount(addr);
}

Error StateDB::SetAccount(const types::Account& account) {
  std::unique_lock lock(mu_);
  return storeAccount(account);
}

BigInt StateDB::GetBalance(const types::Address& addr) const {
  std::shared_lock lock(mu_);
  auto a = loadAccount(addr);
  return a ? BalanceOf(*a) : BigInt();
}

Error StateDB::AddBalance(const types::Address& addr, const BigInt& amount) {
  std::unique_lock lock(mu_);
  return addBalance(addr, amount);
}

Error StateDB::SubBalance(const types::Address& addr, const BigInt& amount) {
  std::unique_lock lock(mu_);
  return subBalance(addr, amount);
}

Error StateDB::Transfer(const types::Address& from, const types::Address& to, const BigInt& amount) {
  std::unique_lock lock(mu_);
  if (auto err = subBalance(from, amount)) return err;
  return addBalance(to, amount);
}

uint64_t StateDB::GetNonce(const types::Address& addr) const {
  std::shared_lock lock(mu_);
  auto a = loadAccount(addr);
  return a ? a->Nonce : 0;
}

Error StateDB::IncrementNonce(const types::Address& addr) {
  std::unique_lock lock(mu_);
  types::Account a = loadOrCreateAccount(addr);
  a.Nonce += 1;  // unsigned: wraps to 0
  return storeAccount(a);
}

Error StateDB::SetCode(const types::Address& addr, std::span<const uint8_t> code) {
  types::Hash hash = CodeHashOf(code);
  std::unique_lock lock(mu_);
  if (codes_.try_emplace(hash, code.begin(), code.end()).second) addedCodes_.push_back(hash);
  types::Account a = loadOrCreateAccount(addr);
  a.CodeHash = hash;
  return storeAccount(a);
}

std::vector<uint8_t> StateDB::GetCode(const types::Address& addr) const {
  std::shared_lock lock(mu_);
  auto a = loadAccount(addr);
  if (!a || a->CodeHash.IsZero()) return {};
  auto it = codes_.find(a->CodeHash);
  return it == codes_.end() ? std::vector<uint8_t>() : it->second;
}

bool StateDB::HasKeyImage(const types::Hash& image) const {
  std::shared_lock lock(mu_);
  return keyImages_.contains(image);
}

void StateDB::AddKeyImage(const types::Hash& image) {
  std::unique_lock lock(mu_);
  if (keyImages_.insert(image).second) addedKeyImages_.push_back(image);
}

types::Hash StateDB::StateRoot() const {
  std::shared_lock lock(mu_);
  return trie_->RootHash();
}

StateSnapshot StateDB::Snapshot() const {
  std::shared_lock lock(mu_);
  return {trie_->Copy(), addedCodes_.size(), addedKeyImages_.size(), removedCodes_.size(),
          removedKeyImages_.size()};
}

void StateDB::RevertToSnapshot(const StateSnapshot& snapshot) {
  if (!snapshot.accounts) return;
  // Restore a copy so that later writes never reach the caller's snapshot.
  std::shared_ptr<Trie> restored = snapshot.accounts->Copy();
  {
    std::unique_lock lock(mu_);
    trie_.swap(restored);
    // Accounts written since stay dirty: PendingChanges reads their value afresh.
    for (size_t i = snapshot.codes; i < addedCodes_.size(); ++i) codes_.erase(addedCodes_[i]);
    addedCodes_.resize(std::min(addedCodes_.size(), snapshot.codes));
    for (size_t i = snapshot.keyImages; i < addedKeyImages_.size(); ++i) {
      keyImages_.erase(addedKeyImages_[i]);
    }
    addedKeyImages_.resize(std::min(addedKeyImages_.size(), snapshot.keyImages));
    for (size_t i = snapshot.removedCodes; i < removedCodes_.size(); ++i) {
      codes_.insert(std::move(removedCodes_[i]));
    }
    removedCodes_.resize(std::min(removedCodes_.size(), snapshot.removedCodes));
    for (size_t i = snapshot.removedKeyImages; i < removedKeyImages_.size(); ++i) {
      keyImages_.insert(removedKeyImages_[i]);
    }
    removedKeyImages_.resize(std::min(removedKeyImages_.size(), snapshot.removedKeyImages));
    undoCodesFrom_ = std::min(undoCodesFrom_, addedCodes_.size());
    undoKeyImagesFrom_ = std::min(undoKeyImagesFrom_, addedKeyImages_.size());
  }
  // The replaced trie is released here, outside the lock.
}

StateChanges StateDB::PendingChanges() const {
  std::shared_lock lock(mu_);
  StateChanges out;
  out.Accounts.reserve(dirty_.size());
  for (const auto& [addr, previous] : dirty_) {
    auto value = trie_->Get(KeyOf(addr));
    if (value == previous) continue;  // written and put back, or reverted
    out.Accounts.push_back({addr, std::move(value), previous});
  }
  std::sort(out.Accounts.begin(), out.Accounts.end(),
            [](const auto& a, const auto& b) { return a.address < b.address; });
  for (const auto& hash : addedCodes_) out.Codes.emplace_back(hash, codes_.at(hash));
  out.KeyImages = addedKeyImages_;
  for (const auto& [hash, code] : removedCodes_) out.RemovedCodes.push_back(hash);
  out.RemovedKeyImages = removedKeyImages_;
  return out;
}

void StateDB::MarkCommitted() {
  std::unique_lock lock(mu_);
  dirty_.clear();
  addedCodes_.clear();
  addedKeyImages_.clear();
  removedCodes_.clear();
  removedKeyImages_.clear();
  undo_.clear();  // every commit took the undo of what it wrote
  undoCodesFrom_ = 0;
  undoKeyImagesFrom_ = 0;
}

BlockUndo StateDB::TakeUndo() {
  std::unique_lock lock(mu_);
  BlockUndo out;
  out.Accounts.reserve(undo_.size());
  for (auto& [addr, before] : undo_) {
    if (trie_->Get(KeyOf(addr)) == before) continue;  // written and put back
    out.Accounts.emplace_back(addr, std::move(before));
  }
  std::sort(out.Accounts.begin(), out.Accounts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out.Codes.assign(addedCodes_.begin() + static_cast<ptrdiff_t>(std::min(undoCodesFrom_, addedCodes_.size())),
                   addedCodes_.end());
  out.KeyImages.assign(
      addedKeyImages_.begin() + static_cast<ptrdiff_t>(std::min(undoKeyImagesFrom_, addedKeyImages_.size())),
      addedKeyImages_.end());
  undo_.clear();
  undoCodesFrom_ = addedCodes_.size();
  undoKeyImagesFrom_ = addedKeyImages_.size();
  return out;
}

void StateDB::ApplyUndo(const BlockUndo& undo) {
  std::unique_lock lock(mu_);
  for (const auto& [addr, before] : undo.Accounts) {
    const auto key = KeyOf(addr);
    touchLocked(addr, key);
    if (before) {
      trie_->Put(key, *before);
    } else {
      trie_->Delete(key);
    }
  }
  for (const auto& hash : undo.Codes) {
    auto it = codes_.find(hash);
    if (it == codes_.end()) continue;
    removedCodes_.emplace_back(hash, std::move(it->second));
    codes_.erase(it);
  }
  for (const auto& image : undo.KeyImages) {
    if (keyImages_.erase(image) > 0) removedKeyImages_.push_back(image);
  }
}

void StateDB::LoadAccount(const types::Address& addr, std::span<const uint8_t> encoded) {
  std::unique_lock lock(mu_);
  trie_->Put(KeyOf(addr), encoded);
}

void StateDB::LoadCode(const types::Hash& hash, std::span<const uint8_t> code) {
  std::unique_lock lock(mu_);
  codes_.try_emplace(hash, code.begin(), code.end());
}

void StateDB::LoadKeyImage(const types::Hash& image) {
  std::unique_lock lock(mu_);
  keyImages_.insert(image);
}

}  // namespace orvane::state

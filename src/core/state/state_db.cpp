#include "core/state/state_db.hpp"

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
  trie_->Put(KeyOf(account.Address), *encoded);
  return {};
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
  codes_.try_emplace(hash, code.begin(), code.end());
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
  keyImages_.insert(image);
}

types::Hash StateDB::StateRoot() const {
  std::shared_lock lock(mu_);
  return trie_->RootHash();
}

std::shared_ptr<Trie> StateDB::Snapshot() const {
  std::shared_lock lock(mu_);
  return trie_->Copy();
}

void StateDB::RevertToSnapshot(const std::shared_ptr<Trie>& snapshot) {
  if (!snapshot) return;
  // Restore a copy so that later writes never reach the caller's snapshot.
  std::shared_ptr<Trie> restored = snapshot->Copy();
  {
    std::unique_lock lock(mu_);
    trie_.swap(restored);
  }
  // The replaced trie is released here, outside the lock.
}

}  // namespace orvane::state

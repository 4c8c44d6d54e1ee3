/*
 * Holds the accounts in a map that serves the reads of an execution, takes its diff and is hashed
 * into the state root. Execution only reads through the Get methods; its effects arrive afterwards
 * through Apply. Root builds one trie per account for the storage and then one over all accounts,
 * from scratch on every call.
 */
#include "statetest/world.hpp"

#include <string>

#include "core/crypto/digest.hpp"
#include "statetest/rlp.hpp"
#include "statetest/trie.hpp"

namespace orvane::statetest {

namespace {

types::Hash ToHash(const crypto::Digest& d) {
  types::Hash h;
  h.bytes = d;
  return h;
}

}  // namespace

std::optional<evm::AccountInfo> WorldState::GetAccount(const types::Address& addr) {
  auto it = accounts_.find(addr);
  // An absent account is nullopt, not an account with zero fields, so the caller can tell the two
  // apart.
  if (it == accounts_.end()) return std::nullopt;
  const AccountState& a = it->second;
  return evm::AccountInfo{a.nonce, a.balance, a.code, a.code_hash, !a.storage.empty()};
}

evm::Uint256 WorldState::GetStorage(const types::Address& addr, const evm::Uint256& key) {
  auto it = accounts_.find(addr);
  if (it == accounts_.end()) return {};
  auto slot = it->second.storage.find(key);
  return slot == it->second.storage.end() ? evm::Uint256() : slot->second;
}

types::Hash WorldState::GetBlockHash(uint64_t number) {
  return ToHash(crypto::Keccak256Digest(crypto::AsBytes(std::to_string(number))));
}

void WorldState::Apply(const evm::StateDiff& diff) {
  // Deletions go first, so an address that is also in `changed` is created anew without its old
  // code or storage.
  for (const types::Address& addr : diff.deleted) accounts_.erase(addr);
  for (const evm::AccountChange& c : diff.changed) {
    AccountState& a = accounts_[c.address];
    a.nonce = c.nonce;
    a.balance = c.balance;
    // A null new_code means the code is unchanged, so the old code and hash stay together.
    if (c.new_code) {
      a.code = c.new_code;
      a.code_hash = c.code_hash;
    }
    // The reset has to precede the writes, or it would wipe the slots this same diff sets.
    if (c.storage_reset) a.storage.clear();
    for (const auto& [key, value] : c.storage) {
      // In Ethereum a zero slot is the same as an absent one. Keeping it would also make
      // GetAccount report storage for an account that has none.
      if (value.IsZero()) {
        a.storage.erase(key);
      } else {
        a.storage[key] = value;
      }
    }
  }
}

types::Hash WorldState::Root() const {
  std::vector<std::pair<rlp::Bytes, rlp::Bytes>> accounts;
  for (const auto& [addr, a] : accounts_) {
    std::vector<std::pair<rlp::Bytes, rlp::Bytes>> slots;
    for (const auto& [key, value] : a.storage) {
      // accounts() hands out the map for direct changes, so zeros are filtered here too; one in
      // the trie would alter the root.
      if (value.IsZero()) continue;
      const auto k = key.Bytes();
      const auto hk = crypto::Keccak256Digest(k);
      slots.emplace_back(rlp::Bytes(hk.begin(), hk.end()), rlp::EncodeUint(value));
    }
    const types::Hash storage_root = TrieRoot(std::move(slots));
    rlp::Bytes account = rlp::EncodeList({rlp::EncodeUint(a.nonce), rlp::EncodeUint(a.balance),
                                          rlp::EncodeBytes(storage_root.bytes),
                                          rlp::EncodeBytes(a.code_hash.bytes)});
    const auto ha = crypto::Keccak256Digest(addr.bytes);
    // The map's address order does not matter here, since TrieRoot sorts by the hashed keys.
    accounts.emplace_back(rlp::Bytes(ha.begin(), ha.end()), std::move(account));
  }
  return TrieRoot(std::move(accounts));
}

types::Hash LogsHash(const std::vector<evm::Log>& logs) {
  std::vector<rlp::Bytes> items;
  for (const evm::Log& log : logs) {
    std::vector<rlp::Bytes> topics;
    for (const types::Hash& t : log.topics) topics.push_back(rlp::EncodeBytes(t.bytes));
    items.push_back(rlp::EncodeList({rlp::EncodeBytes(log.address.bytes), rlp::EncodeList(topics),
                                     rlp::EncodeBytes(log.data)}));
  }
  // Without logs this is the hash of an empty list, the single byte 0xc0, and not of an empty
  // string.
  return ToHash(crypto::Keccak256Digest(rlp::EncodeList(items)));
}

}  // namespace orvane::statetest

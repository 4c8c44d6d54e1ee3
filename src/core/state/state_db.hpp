// StateDB: the world state in memory — accounts (in a Trie, keyed by the 20 address bytes,
// each value the account's Encode), contract code by code hash, and the key images of spent
// private inputs — and what changed since it was last committed to disk.
//
// Safe for concurrent use: JSON-RPC threads read while the block loop writes. The state has a
// reader-writer lock of its own (mu_) that guards the trie reference, the code map and the
// key-image set, and makes each read-modify-write (AddBalance, Transfer, ...) atomic; the
// trie's own lock is taken inside it, and the trie calls nothing back, so the two cannot
// deadlock. Snapshot and RevertToSnapshot are safe against readers as well.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/common/bigint.hpp"
#include "core/common/error.hpp"
#include "core/state/trie.hpp"
#include "core/types/address.hpp"
#include "core/types/records.hpp"

namespace orvane::state {

// SHA-256 of the code; the key of the code map.
types::Hash CodeHashOf(std::span<const uint8_t> code);

using Bytes = std::vector<uint8_t>;

// Everything RevertToSnapshot restores: the accounts, and how many codes and key images had
// been added since the last commit when it was taken.
struct StateSnapshot {
  std::shared_ptr<Trie> accounts;
  size_t codes = 0;
  size_t keyImages = 0;
  size_t removedCodes = 0;
  size_t removedKeyImages = 0;
};

// What changed since the last commit, to be written to disk with the block that made it.
struct StateChanges {
  struct Account {
    types::Address address;
    std::optional<Bytes> value;     // its encoding now; nullopt: absent now
    std::optional<Bytes> previous;  // its encoding at the last commit; nullopt: absent then
  };
  std::vector<Account> Accounts;                             // in address order
  std::vector<std::pair<types::Hash, Bytes>> Codes;          // added, by code hash
  std::vector<types::Hash> KeyImages;                        // added
  // Taken away by ApplyUndo; written before the additions, so one taken away and added
  // again stays.
  std::vector<types::Hash> RemovedCodes;
  std::vector<types::Hash> RemovedKeyImages;
};

// What undoes one block's changes: each account it wrote with its encoding before the block
// (nullopt: absent), and the codes and key images it added. Kept on disk beside the chain, so
// that the state can be rolled back to a common ancestor when the node changes branch.
struct BlockUndo {
  std::vector<std::pair<types::Address, std::optional<Bytes>>> Accounts;  // in address order
  std::vector<types::Hash> Codes;
  std::vector<types::Hash> KeyImages;
};

class StateDB {
 public:
  StateDB();
  StateDB(const StateDB&) = delete;
  StateDB& operator=(const StateDB&) = delete;

  // The stored account, or nullopt when absent. A stored value that cannot be decoded reads
  // as absent; the next write to that address replaces it.
  std::optional<types::Account> GetAccount(const types::Address& addr) const;
  // The stored account, or NewAccount(addr) (not stored) when there is none.
  types::Account GetOrCreateAccount(const types::Address& addr) const;
  // Stores the account under its own address. Fails only if it cannot be encoded.
  Error SetAccount(const types::Account& account);

  // 0 for an absent account (or one whose balance is absent).
  BigInt GetBalance(const types::Address& addr) const;
  // Adds any amount (zero and negative included) and stores the account, creating it.
  Error AddBalance(const types::Address& addr, const BigInt& amount);
  // Fails with "insufficient balance: have %s, want %s" (decimal) and stores nothing when the
  // balance is below amount.
  Error SubBalance(const types::Address& addr, const BigInt& amount);
  // SubBalance(from) then AddBalance(to), as one step; on error nothing changes.
  Error Transfer(const types::Address& from, const types::Address& to, const BigInt& amount);

  // 0 for an absent account.
  uint64_t GetNonce(const types::Address& addr) const;
  // Adds one to the nonce (wrapping from 2^64 - 1 to 0) and stores the account.
  Error IncrementNonce(const types::Address& addr);

  // Stores a copy of code under its hash (identical code is kept once) and points the
  // account at it. Empty code still gets the hash of the empty input, so the account counts
  // as a contract.
  Error SetCode(const types::Address& addr, std::span<const uint8_t> code);
  // The account's code, or empty.
  std::vector<uint8_t> GetCode(const types::Address& addr) const;

  bool HasKeyImage(const types::Hash& image) const;
  void AddKeyImage(const types::Hash& image);

  // The root hash of the accounts.
  types::Hash StateRoot() const;

  // A copy of the accounts (O(1): the copy shares the trie's nodes until either side
  // writes), with the count of codes and key images added so far.
  StateSnapshot Snapshot() const;
  // Makes the accounts those of snapshot and drops the codes and key images added since it
  // was taken (those committed meanwhile stay). The snapshot itself stays untouched, so it
  // can be restored again. A snapshot without accounts is ignored.
  void RevertToSnapshot(const StateSnapshot& snapshot);

  // What changed since the last MarkCommitted (or since construction).
  StateChanges PendingChanges() const;
  // Everything pending is now on disk.
  void MarkCommitted();

  // What undoes the changes made since the last TakeUndo (or construction); starts anew.
  // Called once per block, so that each block has its own undo.
  BlockUndo TakeUndo();
  // Rolls one block back: puts back the accounts' earlier encodings, takes away the codes
  // and key images the block added. Tracked like any write, for PendingChanges and
  // RevertToSnapshot.
  void ApplyUndo(const BlockUndo& undo);

  // Start-up only: put what was read back from disk, as committed state.
  void LoadAccount(const types::Address& addr, std::span<const uint8_t> encoded);
  void LoadCode(const types::Hash& hash, std::span<const uint8_t> code);
  void LoadKeyImage(const types::Hash& image);

 private:
  // Decodes the account under addr; requires mu_.
  std::optional<types::Account> loadAccount(const types::Address& addr) const;
  types::Account loadOrCreateAccount(const types::Address& addr) const;
  Error storeAccount(const types::Account& account);
  // Records that the account under addr is about to change; requires mu_ held for writing.
  void touchLocked(const types::Address& addr, std::span<const uint8_t> key);
  Error subBalance(const types::Address& addr, const BigInt& amount);
  Error addBalance(const types::Address& addr, const BigInt& amount);

  mutable std::shared_mutex mu_;
  // Guarded by mu_. Tries are shared: a snapshot taken earlier may be in use elsewhere.
  std::shared_ptr<Trie> trie_;
  std::unordered_map<types::Hash, std::vector<uint8_t>> codes_;
  std::unordered_set<types::Hash> keyImages_;
  // Since the last commit: each account written, with its encoding at the commit; the codes
  // and key images added, in order.
  std::unordered_map<types::Address, std::optional<Bytes>> dirty_;
  std::vector<types::Hash> addedCodes_;
  std::vector<types::Hash> addedKeyImages_;
  // Taken away by ApplyUndo since the last commit, codes with their bytes for a revert.
  std::vector<std::pair<types::Hash, Bytes>> removedCodes_;
  std::vector<types::Hash> removedKeyImages_;
  // Since the last TakeUndo: each account written with its encoding then, and where the
  // additions since then start in addedCodes_ and addedKeyImages_.
  std::unordered_map<types::Address, std::optional<Bytes>> undo_;
  size_t undoCodesFrom_ = 0;
  size_t undoKeyImagesFrom_ = 0;
};

}  // namespace orvane::state

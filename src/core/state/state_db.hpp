// StateDB: the world state in memory — accounts (in a Trie, keyed by the 20 address bytes,
// each value the account's Encode), contract code by code hash, the key images of spent
// private inputs and, under chain rules 1, each contract's storage — and what changed since it
// was last committed to disk.
//
// Safe for concurrent use: JSON-RPC threads read while the block loop writes. The state has a
// reader-writer lock of its own (mu_) that guards the trie reference, the code map, the
// key-image set and the storage, and makes each read-modify-write (AddBalance, Transfer, ...)
// atomic; the trees' own locks are taken inside it, and the trees call nothing back, so they
// cannot deadlock. Snapshot and RevertToSnapshot are safe against readers as well.
//
// The state root depends on the rules. Rules 0: the Trie's root over the ordered accounts.
// Rules 1: the root of a MerkleTree (merkle_tree.hpp) with one leaf per address that has an
// account or storage:
//   key   = MerkleKey(address)           (SHA-256 of the 20 address bytes)
//   value = storage root ‖ encoding      (32 bytes, then Encode(account); nothing after the
//                                         root when the address holds storage but no account)
// where the storage root is that of the address's own MerkleTree (32 zero bytes when empty):
//   key   = MerkleKey(slot)              (SHA-256 of the 32 slot bytes)
//   value = slot ‖ value                 (64 bytes; a slot whose value is zero is absent)
// Each write marks the leaf of its address stale; StateRoot and Snapshot put the stale leaves
// again, each once, so a block of k writes over n accounts costs O(k log n) hashes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/common/bigint.hpp"
#include "core/common/error.hpp"
#include "core/state/merkle_tree.hpp"
#include "core/state/trie.hpp"
#include "core/types/address.hpp"
#include "core/types/records.hpp"
#include "core/types/rules.hpp"

namespace orvane::state {

// SHA-256 of the code; the key of the code map.
types::Hash CodeHashOf(std::span<const uint8_t> code);

using Bytes = std::vector<uint8_t>;

// Refused by SetStorage under rules 0, whose contracts keep no storage.
inline const Error ErrNoStorage = Error::New("contract storage is not kept under rules 0");

// Everything RevertToSnapshot restores: the accounts, and how many codes and key images had
// been added since the last commit when it was taken; under rules 1 also the commitment tree
// and how many storage writes had been made.
struct StateSnapshot {
  std::shared_ptr<Trie> accounts;
  size_t codes = 0;
  size_t keyImages = 0;
  size_t removedCodes = 0;
  size_t removedKeyImages = 0;
  std::shared_ptr<MerkleTree> commitment = nullptr;
  uint64_t storageWrites = 0;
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
  struct Slot {
    types::Address address;
    types::Hash slot;
    std::optional<types::Hash> value;     // its value now; nullopt: zero (absent) now
    std::optional<types::Hash> previous;  // its value at the last commit; nullopt: zero then
  };
  std::vector<Slot> Storage;  // in (address, slot) order
};

// What undoes one block's changes: each account it wrote with its encoding before the block
// (nullopt: absent), and the codes and key images it added. Kept on disk beside the chain, so
// that the state can be rolled back to a common ancestor when the node changes branch.
// Storage slots carry their value before the block (nullopt: zero).
struct BlockUndo {
  std::vector<std::pair<types::Address, std::optional<Bytes>>> Accounts;  // in address order
  std::vector<types::Hash> Codes;
  std::vector<types::Hash> KeyImages;
  struct Slot {
    types::Address address;
    types::Hash slot;
    std::optional<types::Hash> previous;
  };
  std::vector<Slot> Storage;  // in (address, slot) order
};

class StateDB {
 public:
  explicit StateDB(types::Rules rules = types::Rules::k0);
  StateDB(const StateDB&) = delete;
  StateDB& operator=(const StateDB&) = delete;

  types::Rules Rules() const;
  // Start-up only, before anything is loaded or written (the root's shape depends on it).
  // Fails with "set rules: state not empty" otherwise.
  Error SetRules(types::Rules rules);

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
  // The account as the last MarkCommitted left it: what a block being built or imported wrote
  // since is not seen. For readers outside the chain's lock that must not act on a block that
  // may yet be dropped (the pool, which would otherwise forget the transactions it holds).
  std::optional<types::Account> GetCommittedAccount(const types::Address& addr) const;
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

  // The value in the contract's storage slot; the zero hash when absent.
  types::Hash GetStorage(const types::Address& addr, const types::Hash& slot) const;
  // Stores value in the slot; the zero value deletes it. Rules 1 only: ErrNoStorage under
  // rules 0. The account itself is not touched (nor created).
  Error SetStorage(const types::Address& addr, const types::Hash& slot, const types::Hash& value);
  // Deletes every slot of the contract's storage, each tracked as a write.
  void ClearStorage(const types::Address& addr);
  // Deletes the account and its storage.
  void DeleteAccount(const types::Address& addr);

  // Rules 0: the root hash of the accounts. Rules 1: the Merkle commitment described above.
  types::Hash StateRoot() const;

  // A copy of the accounts (O(1): the copy shares the trie's nodes until either side
  // writes), with the count of codes and key images added so far; under rules 1 a copy of
  // the commitment tree (O(1) as well) and the count of storage writes.
  StateSnapshot Snapshot() const;
  // Makes the accounts those of snapshot and drops the codes, key images and storage writes
  // made since it was taken (those committed meanwhile stay). The snapshot itself stays
  // untouched, so it can be restored again. A snapshot without accounts is ignored.
  void RevertToSnapshot(const StateSnapshot& snapshot);

  // What changed since the last MarkCommitted (or since construction).
  StateChanges PendingChanges() const;
  // Everything pending is now on disk.
  void MarkCommitted();

  // What undoes the changes made since the last TakeUndo (or construction); starts anew.
  // Called once per block, so that each block has its own undo.
  BlockUndo TakeUndo();
  // Rolls one block back: puts back the accounts' earlier encodings and the slots' earlier
  // values, takes away the codes and key images the block added. Tracked like any write, for
  // PendingChanges and RevertToSnapshot.
  void ApplyUndo(const BlockUndo& undo);

  // Start-up only: put what was read back from disk, as committed state.
  void LoadAccount(const types::Address& addr, std::span<const uint8_t> encoded);
  void LoadCode(const types::Hash& hash, std::span<const uint8_t> code);
  void LoadKeyImage(const types::Hash& image);
  // A zero value is ignored.
  void LoadStorage(const types::Address& addr, const types::Hash& slot, const types::Hash& value);

 private:
  // Decodes the account under addr; requires mu_.
  std::optional<types::Account> loadAccount(const types::Address& addr) const;
  types::Account loadOrCreateAccount(const types::Address& addr) const;
  Error storeAccount(const types::Account& account);
  // Records that the account under addr is about to change; requires mu_ held for writing.
  void touchLocked(const types::Address& addr, std::span<const uint8_t> key);
  Error subBalance(const types::Address& addr, const BigInt& amount);
  Error addBalance(const types::Address& addr, const BigInt& amount);
  // The slot's value, nullopt when zero; requires mu_. The At forms take the slot's
  // MerkleKey, worked out once by the caller.
  std::optional<types::Hash> slotLocked(const types::Address& addr, const types::Hash& slot) const;
  std::optional<types::Hash> slotAtLocked(const types::Address& addr, const types::Hash& key) const;
  // Sets the slot (nullopt deletes) without tracking it; requires mu_ held for writing.
  void putSlotLocked(const types::Address& addr, const types::Hash& slot,
                     const std::optional<types::Hash>& value);
  void putSlotAtLocked(const types::Address& addr, const types::Hash& slot, const types::Hash& key,
                       const std::optional<types::Hash>& value);
  // Sets the slot, tracked for PendingChanges, TakeUndo and RevertToSnapshot; requires mu_
  // held for writing. The address's leaf is left to the caller.
  void writeSlotLocked(const types::Address& addr, const types::Hash& slot,
                       const std::optional<types::Hash>& value);
  void clearStorageLocked(const types::Address& addr);
  // Rules 1: notes that the address's commitment leaf is stale; requires mu_ held for writing.
  void markLocked(const types::Address& addr);
  // Rules 1: the address's commitment leaf from its account and storage; requires mu_.
  MerkleChange leafLocked(const types::Address& addr) const;
  // Rules 1: puts every stale leaf again, each once; requires mu_ (shared suffices: only the
  // commitment tree, which locks itself, is written).
  void flushStaleLocked() const;

  types::Rules rules_;  // set before any other use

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

  // Contract storage, guarded by mu_: a tree per address that holds any (never empty).
  std::unordered_map<types::Address, std::shared_ptr<MerkleTree>> storage_;
  // Each slot written since the last commit with its value then, and since the last TakeUndo
  // with its value then; every storage write in order since the last commit, with the value
  // it replaced, for RevertToSnapshot, and how many writes the commits before dropped.
  using SlotKey = std::pair<types::Address, types::Hash>;
  std::map<SlotKey, std::optional<types::Hash>> storageDirty_;
  std::map<SlotKey, std::optional<types::Hash>> storageUndo_;
  struct SlotWrite {
    types::Address address;
    types::Hash slot;
    std::optional<types::Hash> before;
  };
  std::vector<SlotWrite> journal_;
  uint64_t journalBase_ = 0;
  // Rules 1: the commitment tree (its pointer guarded by mu_; the tree locks itself), and the
  // addresses written or loaded whose leaves in it are stale, guarded by staleMu_ (taken under
  // mu_, shared or not, so readers may put them). Leaves are put when the root or a snapshot
  // is asked for, so an address written many times between two is hashed once.
  std::shared_ptr<MerkleTree> commitment_;
  mutable std::mutex staleMu_;
  mutable std::unordered_set<types::Address> stale_;
};

}  // namespace orvane::state

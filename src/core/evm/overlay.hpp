// Overlay: one transaction's journaled view of the world over a read-only Backend. It caches
// what it reads, records every change in a journal so a failed frame can be undone to a
// snapshot, and keeps the transaction-wide sets the gas rules need (warm accounts and slots,
// original slot values, transient storage, accounts created here, selfdestructs, logs).
// At the end it deletes what must go and reports the rest as a StateDiff.
// One transaction, one thread; holds the Backend by reference.
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/evm/backend.hpp"
#include "core/evm/host.hpp"

namespace orvane::evm {

struct AddressHasher {
  size_t operator()(const Address& a) const noexcept {
    // Test and precompile addresses share long runs of zero bytes: mix all of them.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (uint8_t b : a.bytes) h = (h ^ b) * 0x100000001b3ULL;
    return static_cast<size_t>(h);
  }
};

// The changes of one transaction, for the caller to apply to its own store.
struct AccountChange {
  Address address;
  uint64_t nonce = 0;
  Uint256 balance;
  // Set when the account received code in this transaction.
  std::shared_ptr<const Bytes> new_code;
  Hash code_hash = kEmptyCodeHash;
  // The account was created here: drop every slot it had before applying `storage`.
  bool storage_reset = false;
  // Slots whose value changed; zero means the slot is cleared.
  std::vector<std::pair<Uint256, Uint256>> storage;
};

struct StateDiff {
  std::vector<AccountChange> changed;  // accounts that exist afterwards and were touched
  std::vector<Address> deleted;        // accounts of the backend that no longer exist
};

class Overlay {
 public:
  explicit Overlay(Backend& backend) : backend_(backend) {}
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  Backend& backend() { return backend_; }

  // Reads. An absent account reads as zero nonce, zero balance and no code.
  bool Exists(const Address& addr);
  // Absent, or present with zero nonce, zero balance and no code.
  bool IsEmpty(const Address& addr);
  uint64_t Nonce(const Address& addr);
  const Uint256& Balance(const Address& addr);
  const std::shared_ptr<const Bytes>& Code(const Address& addr);
  Hash CodeHash(const Address& addr);
  // Non-zero slots, including those the backend holds.
  bool HasStorage(const Address& addr);
  bool CreatedInTx(const Address& addr);

  // Journaled writes. Each touches the account, bringing it into existence.
  void AddBalance(const Address& addr, const Uint256& amount);
  // False (and no change) when the balance is short.
  bool SubBalance(const Address& addr, const Uint256& amount);
  void SetNonce(const Address& addr, uint64_t nonce);
  void SetCode(const Address& addr, Bytes code);
  // Makes addr a new contract account in this transaction: its balance stays, its nonce
  // becomes 1 and its earlier storage is gone.
  void CreateAccount(const Address& addr);
  // Moves the balance to beneficiary; an account created in this transaction is marked for
  // deletion at the end.
  void SelfDestruct(const Address& addr, const Address& beneficiary);

  Uint256 GetStorage(const Address& addr, const Uint256& key);
  StorageStatus SetStorage(const Address& addr, const Uint256& key, const Uint256& value);
  Uint256 GetTransient(const Address& addr, const Uint256& key);
  void SetTransient(const Address& addr, const Uint256& key, const Uint256& value);

  Access AccessAccount(const Address& addr);
  Access AccessStorage(const Address& addr, const Uint256& key);

  void AddLog(Log log);
  const std::vector<Log>& Logs() const { return logs_; }

  // A point to return to; Revert undoes everything journaled since.
  size_t Snapshot() const { return journal_.size(); }
  void Revert(size_t snapshot);

  // Deletes the accounts selfdestructed in this transaction and the touched empty ones, then
  // lists what changed. Call once, after the last write.
  StateDiff Finish();

 private:
  struct Slot {
    Uint256 current;
    Uint256 original;  // at the start of the transaction
  };
  struct SlotKey {
    Address addr;
    Uint256 key;
    friend bool operator==(const SlotKey&, const SlotKey&) = default;
  };
  struct SlotKeyHasher {
    size_t operator()(const SlotKey& k) const noexcept {
      return AddressHasher()(k.addr) ^ (Uint256Hasher()(k.key) * 31);
    }
  };
  struct Account {
    bool exists = false;
    bool in_backend = false;
    bool backend_has_storage = false;
    uint64_t nonce = 0;
    Uint256 balance;
    std::shared_ptr<const Bytes> code;
    Hash code_hash = kEmptyCodeHash;
    bool touched = false;
    bool created = false;
    bool destructed = false;
    bool code_changed = false;
    bool storage_reset = false;
    std::unordered_map<Uint256, Slot, Uint256Hasher> storage;
  };
  // What CreateAccount replaced, for Revert.
  struct SavedAccount {
    bool exists, created, storage_reset, touched;
    uint64_t nonce;
    std::unordered_map<Uint256, Slot, Uint256Hasher> storage;
  };
  enum class Change : uint8_t {
    kTouch,
    kBalance,
    kNonce,
    kCode,
    kStorage,
    kTransient,
    kWarmAccount,
    kWarmSlot,
    kCreate,
    kDestruct,
    kLog,
  };
  struct Entry {
    Change change;
    Address addr;
    Uint256 key;
    Uint256 prev;
    uint64_t prev_nonce = 0;
    bool prev_exists = false;
    std::unique_ptr<SavedAccount> saved;
  };

  Account& Load(const Address& addr);
  Account& Touch(const Address& addr);
  Slot& LoadSlot(Account& acc, const Address& addr, const Uint256& key);

  Backend& backend_;
  std::unordered_map<Address, Account, AddressHasher> accounts_;
  std::unordered_set<Address, AddressHasher> warm_accounts_;
  std::unordered_set<SlotKey, SlotKeyHasher> warm_slots_;
  std::unordered_map<SlotKey, Uint256, SlotKeyHasher> transient_;
  std::vector<Log> logs_;
  std::vector<Entry> journal_;
};

}  // namespace orvane::evm

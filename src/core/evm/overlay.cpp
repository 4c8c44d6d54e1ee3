/*
 * Answers reads from cached accounts and slots and applies a transaction's writes only to those
 * copies. Load and LoadSlot fill the cache from the backend on first use. Writes pair each change
 * with a journal Entry that holds what is needed to undo it, and Revert walks the journal back to
 * a size Snapshot returned, so a write without an entry would survive a failed frame. Finish turns
 * the cache into the diff for the caller.
 */
#include "core/evm/overlay.hpp"

#include "core/crypto/digest.hpp"

namespace orvane::evm {

namespace {

// Shared by accounts without code, so a loaded account's code pointer is not null and IsEmpty and
// Finish can call code->empty() without a check.
const std::shared_ptr<const Bytes> kNoCode = std::make_shared<const Bytes>();

bool IsRipemdAddress(const Address& addr) {
  for (size_t i = 0; i + 1 < addr.bytes.size(); ++i) {
    if (addr.bytes[i] != 0) return false;
  }
  return addr.bytes[19] == 0x03;
}

}  // namespace

// Absent accounts are cached too, with exists false. The reference stays valid while other
// accounts load, since unordered_map keeps its elements in place and nothing here erases from
// accounts_.
Overlay::Account& Overlay::Load(const Address& addr) {
  auto it = accounts_.find(addr);
  if (it != accounts_.end()) return it->second;
  Account acc;
  if (auto info = backend_.GetAccount(addr)) {
    acc.exists = true;
    acc.in_backend = true;
    acc.backend_has_storage = info->has_storage;
    acc.nonce = info->nonce;
    acc.balance = info->balance;
    acc.code = info->code ? info->code : kNoCode;
    acc.code_hash = info->code_hash;
  } else {
    acc.code = kNoCode;
  }
  return accounts_.emplace(addr, std::move(acc)).first->second;
}

// Marks the account as touched and existing, and journals only when one of the two flips. The
// entry borrows prev_nonce to hold the old touched flag (0 or 1) beside prev_exists.
Overlay::Account& Overlay::Touch(const Address& addr) {
  Account& acc = Load(addr);
  if (!acc.touched || !acc.exists) {
    Entry e{Change::kTouch, addr, {}, {}, 0, acc.exists, nullptr};
    e.prev_nonce = acc.touched;
    journal_.push_back(std::move(e));
    acc.touched = true;
    acc.exists = true;
  }
  return acc;
}

bool Overlay::Exists(const Address& addr) { return Load(addr).exists; }

bool Overlay::IsEmpty(const Address& addr) {
  const Account& acc = Load(addr);
  return !acc.exists || (acc.nonce == 0 && acc.balance.IsZero() && acc.code->empty());
}

uint64_t Overlay::Nonce(const Address& addr) { return Load(addr).nonce; }
const Uint256& Overlay::Balance(const Address& addr) { return Load(addr).balance; }
const std::shared_ptr<const Bytes>& Overlay::Code(const Address& addr) { return Load(addr).code; }
Hash Overlay::CodeHash(const Address& addr) { return Load(addr).code_hash; }
bool Overlay::CreatedInTx(const Address& addr) { return Load(addr).created; }

bool Overlay::HasStorage(const Address& addr) {
  const Account& acc = Load(addr);
  if (acc.backend_has_storage && !acc.storage_reset) return true;
  for (const auto& [key, slot] : acc.storage) {
    if (!slot.current.IsZero()) return true;
  }
  return false;
}

// A zero amount still touches the account, which is how an empty one becomes due for deletion in
// Finish.
void Overlay::AddBalance(const Address& addr, const Uint256& amount) {
  Account& acc = Touch(addr);
  journal_.push_back(Entry{Change::kBalance, addr, {}, acc.balance, 0, false, nullptr});
  acc.balance = acc.balance + amount;
}

bool Overlay::SubBalance(const Address& addr, const Uint256& amount) {
  Account& acc = Load(addr);
  // Tested before Touch, so a refused debit leaves neither a touch nor a journal entry.
  if (acc.balance < amount) return false;
  Touch(addr);
  journal_.push_back(Entry{Change::kBalance, addr, {}, acc.balance, 0, false, nullptr});
  acc.balance = acc.balance - amount;
  return true;
}

void Overlay::SetNonce(const Address& addr, uint64_t nonce) {
  Account& acc = Touch(addr);
  journal_.push_back(Entry{Change::kNonce, addr, {}, {}, acc.nonce, false, nullptr});
  acc.nonce = nonce;
}

void Overlay::SetCode(const Address& addr, Bytes code) {
  Account& acc = Touch(addr);
  journal_.push_back(Entry{Change::kCode, addr, {}, {}, 0, acc.code_changed, nullptr});
  // Hashed before the move below, which takes the bytes away.
  acc.code_hash.bytes = crypto::Keccak256Digest(code);
  acc.code = std::make_shared<const Bytes>(std::move(code));
  acc.code_changed = true;
}

void Overlay::CreateAccount(const Address& addr) {
  Account& acc = Load(addr);
  auto saved = std::make_unique<SavedAccount>(
      SavedAccount{acc.exists, acc.created, acc.storage_reset, acc.touched, acc.nonce, {}});
  // Leaves the new account an empty map, so slots cached before the creation are out of its reach;
  // storage_reset then makes LoadSlot give zero instead of the backend's value. Revert swaps the
  // old map back.
  saved->storage.swap(acc.storage);
  journal_.push_back(Entry{Change::kCreate, addr, {}, {}, 0, false, std::move(saved)});
  acc.exists = true;
  acc.touched = true;
  acc.created = true;
  acc.storage_reset = true;
  acc.nonce = 1;
}

void Overlay::SelfDestruct(const Address& addr, const Address& beneficiary) {
  // Must be a copy: Balance returns a reference into the account, which SubBalance brings to zero
  // before AddBalance needs the amount. When beneficiary is addr itself, the two cancel out.
  const Uint256 balance = Balance(addr);
  SubBalance(addr, balance);
  AddBalance(beneficiary, balance);
  Account& acc = Load(addr);
  if (acc.created && !acc.destructed) {
    journal_.push_back(Entry{Change::kDestruct, addr, {}, {}, 0, false, nullptr});
    acc.destructed = true;
  }
}

Overlay::Slot& Overlay::LoadSlot(Account& acc, const Address& addr, const Uint256& key) {
  auto it = acc.storage.find(key);
  if (it != acc.storage.end()) return it->second;
  // A new account's earlier storage does not count, not even as the original value.
  const Uint256 v = acc.storage_reset ? Uint256() : backend_.GetStorage(addr, key);
  return acc.storage.emplace(key, Slot{v, v}).first->second;
}

Uint256 Overlay::GetStorage(const Address& addr, const Uint256& key) {
  return LoadSlot(Load(addr), addr, key).current;
}

StorageStatus Overlay::SetStorage(const Address& addr, const Uint256& key, const Uint256& value) {
  Account& acc = Touch(addr);
  Slot& slot = LoadSlot(acc, addr, key);
  // Copied because the status depends on the values before the write. With original 5 and current
  // 0, writing 5 gives kDeletedRestored and 7 gives kDeletedAdded; with original 0 and current 3,
  // writing 0 gives kAddedDeleted.
  const Uint256 original = slot.original, current = slot.current;
  if (current != value) {
    journal_.push_back(Entry{Change::kStorage, addr, key, current, 0, false, nullptr});
    slot.current = value;
  }
  if (current == value) return StorageStatus::kAssigned;
  if (original == current) {  // clean slot
    if (original.IsZero()) return StorageStatus::kAdded;
    return value.IsZero() ? StorageStatus::kDeleted : StorageStatus::kModified;
  }
  // Dirty slot.
  if (!original.IsZero()) {
    if (current.IsZero()) {
      return value == original ? StorageStatus::kDeletedRestored : StorageStatus::kDeletedAdded;
    }
    if (value.IsZero()) return StorageStatus::kModifiedDeleted;
    if (value == original) return StorageStatus::kModifiedRestored;
    return StorageStatus::kAssigned;
  }
  return value.IsZero() ? StorageStatus::kAddedDeleted : StorageStatus::kAssigned;
}

Uint256 Overlay::GetTransient(const Address& addr, const Uint256& key) {
  auto it = transient_.find(SlotKey{addr, key});
  return it == transient_.end() ? Uint256() : it->second;
}

void Overlay::SetTransient(const Address& addr, const Uint256& key, const Uint256& value) {
  // A new key starts as zero here, and a revert writes that zero back instead of erasing the key;
  // GetTransient reads both cases alike.
  Uint256& v = transient_[SlotKey{addr, key}];
  journal_.push_back(Entry{Change::kTransient, addr, key, v, 0, false, nullptr});
  v = value;
}

Access Overlay::AccessAccount(const Address& addr) {
  if (!warm_accounts_.insert(addr).second) return Access::kWarm;
  journal_.push_back(Entry{Change::kWarmAccount, addr, {}, {}, 0, false, nullptr});
  return Access::kCold;
}

Access Overlay::AccessStorage(const Address& addr, const Uint256& key) {
  if (!warm_slots_.insert(SlotKey{addr, key}).second) return Access::kWarm;
  journal_.push_back(Entry{Change::kWarmSlot, addr, key, {}, 0, false, nullptr});
  return Access::kCold;
}

void Overlay::AddLog(Log log) {
  logs_.push_back(std::move(log));
  journal_.push_back(Entry{Change::kLog, {}, {}, {}, 0, false, nullptr});
}

// Undoes the newest entry first, so a value changed from 5 to 7 to 9 goes back to 7, then 5. Slots
// written after a creation must likewise be undone before kCreate swaps the old storage map back,
// or at(key) would look in the wrong map.
void Overlay::Revert(size_t snapshot) {
  while (journal_.size() > snapshot) {
    Entry& e = journal_.back();
    switch (e.change) {
      case Change::kTouch: {
        Account& acc = accounts_.at(e.addr);
        acc.exists = e.prev_exists;
        // Ethereum keeps a touch of 0x03 (RIPEMD-160) through a revert, after a consensus
        // accident its clients then had to agree on: an existing empty 0x03 still goes.
        if (!(e.prev_exists && IsRipemdAddress(e.addr))) acc.touched = e.prev_nonce != 0;
        break;
      }
      case Change::kBalance: accounts_.at(e.addr).balance = e.prev; break;
      case Change::kNonce: accounts_.at(e.addr).nonce = e.prev_nonce; break;
      case Change::kCode: {
        Account& acc = accounts_.at(e.addr);
        acc.code = kNoCode;
        acc.code_hash = kEmptyCodeHash;
        acc.code_changed = e.prev_exists;
        break;
      }
      case Change::kStorage: accounts_.at(e.addr).storage.at(e.key).current = e.prev; break;
      case Change::kTransient: transient_[SlotKey{e.addr, e.key}] = e.prev; break;
      case Change::kWarmAccount: warm_accounts_.erase(e.addr); break;
      case Change::kWarmSlot: warm_slots_.erase(SlotKey{e.addr, e.key}); break;
      case Change::kCreate: {
        Account& acc = accounts_.at(e.addr);
        acc.exists = e.saved->exists;
        acc.created = e.saved->created;
        acc.storage_reset = e.saved->storage_reset;
        acc.touched = e.saved->touched;
        acc.nonce = e.saved->nonce;
        acc.storage.swap(e.saved->storage);
        break;
      }
      case Change::kDestruct: accounts_.at(e.addr).destructed = false; break;
      // Entries are undone in reverse order, so the last log is the one this entry belongs to.
      case Change::kLog: logs_.pop_back(); break;
    }
    journal_.pop_back();
  }
}

StateDiff Overlay::Finish() {
  StateDiff diff;
  for (auto& [addr, acc] : accounts_) {
    const bool empty = acc.nonce == 0 && acc.balance.IsZero() && acc.code->empty();
    // An empty account that was only read is left alone. The selfdestruct flag wins over any
    // balance received afterwards, which goes with the account.
    if (acc.destructed || (acc.touched && acc.exists && empty)) {
      // An account that came and went within the transaction is not reported, as the backend never
      // had it.
      if (acc.in_backend) diff.deleted.push_back(addr);
      acc.exists = false;
      continue;
    }
    if (!acc.touched || !acc.exists) continue;
    AccountChange c;
    c.address = addr;
    c.nonce = acc.nonce;
    c.balance = acc.balance;
    c.code_hash = acc.code_hash;
    if (acc.code_changed) c.new_code = acc.code;
    c.storage_reset = acc.storage_reset && acc.in_backend;
    for (const auto& [key, slot] : acc.storage) {
      // After a reset the caller starts from no slots, so each non-zero value is listed. Otherwise
      // a slot counts only if it ends different from where it began: 5 to 7 and back to 5 is left
      // out.
      if (acc.storage_reset ? !slot.current.IsZero() : slot.current != slot.original) {
        c.storage.emplace_back(key, slot.current);
      }
    }
    diff.changed.push_back(std::move(c));
  }
  journal_.clear();
  return diff;
}

}  // namespace orvane::evm

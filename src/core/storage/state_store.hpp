// The world state's durable copy in the KVStore, beside the blocks: each account in its stored
// form (stored_records.hpp) under "ac:" + its 20 address bytes, contract code under "c:" + its 32-byte code hash, each
// spent key image as "k:" + its 32 bytes with an empty value, and each non-zero slot of a
// contract's storage (rules 1) as its 32-byte value under "s:" + address + slot. Written only as part of a
// block's batch, so the state on disk is always that of the head block. Stateless functions;
// the store guards itself.
#pragma once

#include <array>
#include <cstdint>

#include "core/common/error.hpp"
#include "core/state/state_db.hpp"
#include "core/storage/kv_store.hpp"
#include "core/types/address.hpp"

namespace orvane::storage {

std::array<uint8_t, 23> AccountKey(const types::Address& addr);  // "ac:" + address
std::array<uint8_t, 34> CodeKey(const types::Hash& codeHash);     // "c:" + code hash
std::array<uint8_t, 34> KeyImageKey(const types::Hash& image);    // "k:" + key image
std::array<uint8_t, 54> StorageKey(const types::Address& addr,
                                   const types::Hash& slot);      // "s:" + address + slot

// Adds the changes to batch: every changed account in its stored form (or its deletion), every
// changed storage slot's value (or its deletion), the codes and key images taken away, then
// the new ones. Fails only on an account encoding that does not decode.
Error PutStateChanges(Batch& batch, const state::StateChanges& changes);

// Each block's undo (what rolls the state back to its parent) under "ud:" + its height as 8
// big-endian bytes, written in the block's batch. Layout (counts and lengths 4 bytes
// big-endian): the accounts (address, 1 if present then length and stored form), the codes, the
// key images, then — only when the block wrote storage — the slots (address, slot, 1 if
// non-zero then the 32-byte value). A record that ends after the key images has no slots. Only the newest kUndoDepth blocks keep
// theirs: no branch change goes deeper.
inline constexpr uint64_t kUndoDepth = 64;
std::array<uint8_t, 11> UndoKey(uint64_t height);
// Fails only on an account encoding that does not decode.
Error PutUndo(Batch& batch, uint64_t height, const state::BlockUndo& undo);
void DeleteUndo(Batch& batch, uint64_t height);
// Reads an undo record whose accounts are in their stored form (what PutUndo writes), or, in a
// record of the first storage layout, as the state encodes them. The error is "malformed".
enum class UndoAccounts { kStored, kEncoded };
Result<state::BlockUndo> DecodeUndo(ByteView value, UndoAccounts form);
// The undo of the block at height, its accounts as the state encodes them. Errors: the
// store's (ErrKeyNotFound when there is none) and "undo of block #%d: malformed".
Result<state::BlockUndo> GetUndo(const KVStore& store, uint64_t height);

// Reads the whole state on disk into sdb, which should be empty, as committed state. A key
// of the wrong length is an error ("state key %s: ..."), and so is a slot value that is not
// 32 bytes ("state key %s: value of %d bytes").
Error LoadState(const KVStore& store, state::StateDB& sdb);

}  // namespace orvane::storage

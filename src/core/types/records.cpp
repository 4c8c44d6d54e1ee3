/*
 * Turns the chain records into bytes and back, and hashes them. Encoding goes from an Encode
 * overload through encodeRecord to the put function of that structure. Decoding goes through
 * decodeRecord, which gets a plan from the Decoder, to a read function that readStruct drives
 * field by field. Both sides share one contract: the number given to Field is the field's declared
 * order and also its case in the matching reader, and a field left out on writing keeps its
 * default on reading. Hashing takes another path: chosen fields become top-level values of a
 * preimage stream, which goes through SHA-256.
 */
#include "core/types/records.hpp"

#include <algorithm>
#include <utility>

#include "core/crypto/digest.hpp"
#include "core/types/codec.hpp"
#include "core/types/codec_decoder.hpp"

namespace orvane::types {
namespace {

// ---- structure bodies ----

void putAccount(Bytes& out, const Account& a) {
  // Field numbers must rise, because the reader takes each one as a positive step from the field
  // before and a step of 0 as the end. An account with no Balance and Nonce 5 uses fields 0, 2, 3
  // and 4, which NextField reads as steps 1, 2, 1, 1 and then 0.
  StructWriter w(out);
  w.Field(0);
  AppendByteArray(out, a.Address.bytes);
  // Tests presence, not value: a present zero balance is written and an absent one is not, so the
  // two stay distinct on the wire.
  if (a.Balance) {
    w.Field(1);
    AppendBigInt(out, *a.Balance);
  }
  if (a.Nonce != 0) {
    w.Field(2);
    AppendUint(out, a.Nonce);
  }
  w.Field(3);
  AppendByteArray(out, a.CodeHash.bytes);
  w.Field(4);
  AppendByteArray(out, a.StorageRoot.bytes);
  w.End();
}

// Integers, Data and Value are left out when zero, empty or absent, but the fixed arrays are
// written even when all zero, so a contract creation still carries its zero To. TxSizeInBlock
// measures this same body, so a change here moves that size too.
void putTransaction(Bytes& out, const Transaction& tx) {
  StructWriter w(out);
  w.Field(0);
  AppendByteArray(out, tx.From.bytes);
  w.Field(1);
  AppendByteArray(out, tx.To.bytes);
  if (tx.Value) {
    w.Field(2);
    AppendBigInt(out, *tx.Value);
  }
  if (tx.Nonce != 0) {
    w.Field(3);
    AppendUint(out, tx.Nonce);
  }
  if (tx.GasLimit != 0) {
    w.Field(4);
    AppendUint(out, tx.GasLimit);
  }
  if (tx.GasPrice != 0) {
    w.Field(5);
    AppendUint(out, tx.GasPrice);
  }
  if (!tx.Data.empty()) {
    w.Field(6);
    AppendByteString(out, tx.Data);
  }
  w.Field(7);
  AppendByteArray(out, tx.Signature);
  w.End();
}

void putTxInput(Bytes& out, const TxInput& in) {
  StructWriter w(out);
  w.Field(0);
  AppendByteArray(out, in.KeyImage.bytes);
  if (!in.RingMembers.empty()) {
    w.Field(1);
    AppendUint(out, in.RingMembers.size());
    // The count covers the empty members as well, so each one has to be written; skipping an empty
    // one would leave the reader taking later bytes for a member.
    for (const Bytes& m : in.RingMembers) AppendByteString(out, m);
  }
  if (!in.RingSignature.empty()) {
    w.Field(2);
    AppendByteString(out, in.RingSignature);
  }
  w.End();
}

void putTxOutput(Bytes& out, const TxOutput& o) {
  StructWriter w(out);
  w.Field(0);
  AppendByteArray(out, o.OneTimeAddress);
  w.Field(1);
  AppendByteArray(out, o.Commitment);
  w.Field(2);
  AppendByteArray(out, o.TxPublicKey);
  if (!o.EncryptedAmount.empty()) {
    w.Field(3);
    AppendByteString(out, o.EncryptedAmount);
  }
  w.End();
}

// Used both for the encoding and for the preimage in PrivateTxHash, so a change to this layout
// changes the hashes of private transactions as well as their bytes. The same holds for
// putOutputs.
void putInputs(Bytes& out, const std::vector<TxInput>& inputs) {
  AppendUint(out, inputs.size());
  for (const TxInput& in : inputs) putTxInput(out, in);
}

void putOutputs(Bytes& out, const std::vector<TxOutput>& outputs) {
  AppendUint(out, outputs.size());
  for (const TxOutput& o : outputs) putTxOutput(out, o);
}

// Every field here is conditional, so a default-constructed transaction comes down to the
// terminator alone. That is why a reader can't judge the memory a list needs from its size on the
// wire.
void putPrivateTransaction(Bytes& out, const PrivateTransaction& tx) {
  StructWriter w(out);
  if (tx.Version != 0) {
    w.Field(0);
    AppendUint(out, tx.Version);
  }
  if (!tx.Inputs.empty()) {
    w.Field(1);
    putInputs(out, tx.Inputs);
  }
  if (!tx.Outputs.empty()) {
    w.Field(2);
    putOutputs(out, tx.Outputs);
  }
  if (tx.Fee != 0) {
    w.Field(3);
    AppendUint(out, tx.Fee);
  }
  if (!tx.Extra.empty()) {
    w.Field(4);
    AppendByteString(out, tx.Extra);
  }
  if (tx.GasLimit != 0) {
    w.Field(5);
    AppendUint(out, tx.GasLimit);
  }
  if (tx.GasPrice != 0) {
    w.Field(6);
    AppendUint(out, tx.GasPrice);
  }
  w.End();
}

void putBlockHeader(Bytes& out, const BlockHeader& h) {
  StructWriter w(out);
  if (h.Version != 0) {
    w.Field(0);
    AppendUint(out, h.Version);
  }
  if (h.Height != 0) {
    w.Field(1);
    AppendUint(out, h.Height);
  }
  // The timestamp is signed: it goes out through AppendInt and must come back through Reader::Int.
  // The test is against 0, so times before the epoch of the clock in use are written too.
  if (h.Timestamp != 0) {
    w.Field(2);
    AppendInt(out, h.Timestamp);
  }
  w.Field(3);
  AppendByteArray(out, h.PrevBlockHash.bytes);
  w.Field(4);
  AppendByteArray(out, h.StateRoot.bytes);
  w.Field(5);
  AppendByteArray(out, h.TxRoot.bytes);
  w.Field(6);
  AppendByteArray(out, h.ValidatorAddr.bytes);
  w.Field(7);
  AppendByteArray(out, h.Signature);
  w.End();
}

Error putBlock(Bytes& out, const Block& b) {
  StructWriter w(out);
  // A missing header is simply left out and decodes back to a null Header, whereas a null
  // transaction below is an error, since a list element has no way to be absent.
  if (b.Header) {
    w.Field(0);
    putBlockHeader(out, *b.Header);
  }
  if (!b.Transactions.empty()) {
    w.Field(1);
    AppendUint(out, b.Transactions.size());
    for (const auto& tx : b.Transactions) {
      // Returning here leaves a half-written value in out. encodeRecord drops its buffer when the
      // body fails, so the caller gets the error and none of those bytes.
      if (!tx) return Error::New("block holds an absent transaction");
      putTransaction(out, *tx);
    }
  }
  if (!b.PrivateTransactions.empty()) {
    w.Field(2);
    AppendUint(out, b.PrivateTransactions.size());
    for (const auto& tx : b.PrivateTransactions) {
      if (!tx) return Error::New("block holds an absent private transaction");
      putPrivateTransaction(out, *tx);
    }
  }
  w.End();
  return {};
}

void putLog(Bytes& out, const Log& l) {
  StructWriter w(out);
  w.Field(0);
  AppendByteArray(out, l.Address.bytes);
  if (!l.Topics.empty()) {
    w.Field(1);
    AppendUint(out, l.Topics.size());
    for (const Hash& t : l.Topics) AppendByteArray(out, t.bytes);
  }
  if (!l.Data.empty()) {
    w.Field(2);
    AppendByteString(out, l.Data);
  }
  w.End();
}

void putReceipt(Bytes& out, const Receipt& r) {
  StructWriter w(out);
  w.Field(0);
  AppendByteArray(out, r.TxHash.bytes);
  w.Field(1);
  AppendByteArray(out, r.BlockHash.bytes);
  if (r.Height != 0) {
    w.Field(2);
    AppendUint(out, r.Height);
  }
  if (r.GasUsed != 0) {
    w.Field(3);
    AppendUint(out, r.GasUsed);
  }
  // Follows the rule for zero values: true is written as 1 and false is left out, which the reader
  // sees as the default of Success.
  if (r.Success) {
    w.Field(4);
    AppendUint(out, 1);
  }
  if (!r.Logs.empty()) {
    w.Field(5);
    AppendUint(out, r.Logs.size());
    for (const Log& l : r.Logs) putLog(out, l);
  }
  if (!r.Error.empty()) {
    w.Field(6);
    AppendByteString(out, {reinterpret_cast<const uint8_t*>(r.Error.data()), r.Error.size()});
  }
  w.Field(7);
  AppendByteArray(out, r.ContractAddress.bytes);
  if (!r.ReturnData.empty()) {
    w.Field(8);
    AppendByteString(out, r.ReturnData);
  }
  w.End();
}

// Writes one record as the single top-level value of a fresh stream.
template <class Fn>
Result<Bytes> encodeRecord(TypeRegistry& reg, TypeId t, size_t size_hint, Fn&& body) {
  Bytes out;
  out.reserve(size_hint);
  // The encoder appends to out by reference, so out must be declared first and be returned only
  // after Write is done. The registry supplies the type numbers that end up in the stream.
  Encoder enc(reg, out);
  if (Error err = enc.Write(t, std::forward<Fn>(body))) return Fail(std::move(err));
  return out;
}

// Rough serialized sizes, so that an encoding rarely reallocates.
constexpr size_t kTxSize = 180;
constexpr size_t kDescriptionsSize = 1024;

size_t txSize(const Transaction& tx) { return kTxSize + tx.Data.size(); }

// ---- structure readers ----
// Each reads the fields of one structure value under a plan; the local field indices are
// the declared orders.

Error readUint8(Reader& r, uint8_t& v) {
  // The range check comes before the cast, so 256 is an error and doesn't wrap to 0. On failure v
  // keeps its old value.
  uint64_t x = 0;
  if (Error err = r.UintMax(x, UINT8_MAX)) return err;
  v = static_cast<uint8_t>(x);
  return {};
}

Error readUint32(Reader& r, uint32_t& v) {
  uint64_t x = 0;
  if (Error err = r.UintMax(x, UINT32_MAX)) return err;
  v = static_cast<uint32_t>(x);
  return {};
}

Error readHashList(Reader& r, std::vector<Hash>& out) {
  uint64_t n = 0;
  if (Error err = r.Count(n)) return err;
  // A hash takes at least 33 bytes, so the input bounds what is worth reserving.
  out.clear();
  out.reserve(std::min<uint64_t>(n, r.remaining() / 33));
  for (uint64_t i = 0; i < n; ++i) {
    // Elements past the reserved amount can't be reached on valid input, as each ByteArray call
    // consumes input or fails. A count of 1000 with 330 bytes left reserves 10 hashes and then
    // fails once the bytes run out.
    if (Error err = r.ByteArray(out.emplace_back().bytes)) return err;
  }
  return {};
}

Error readBytesList(Decoder& d, std::vector<Bytes>& out) {
  Reader& r = d.reader();
  uint64_t n = 0;
  if (Error err = r.Count(n)) return err;
  // Must come before the resize. An empty string takes one byte of input but a whole vector object
  // in memory, typically 24 bytes on a 64-bit platform, so 1000 empty members would turn 1000
  // bytes into 24000. The contents need no such charge, being no longer than the input they come
  // from.
  if (Error err = d.Allot(n, sizeof(Bytes))) return err;
  out.resize(n);
  for (Bytes& b : out) {
    if (Error err = r.ByteString(b)) return err;
  }
  return {};
}

// Runs read_field(local_index, field) for each field of a structure value that exists locally.
template <class Fn>
Error readStruct(Decoder& d, const StructPlan& plan, TypeId t, Fn&& read_field) {
  // Index of the previous stream field, kept by NextField. Starting at -1 makes a first step of 1
  // land on field 0. These are positions in the stream's own description; only f.local is a
  // position in the local record.
  int64_t last = -1;
  for (;;) {
    FieldPlan f{};
    if (Error err = d.NextField(plan, last, f)) return Wrap(err, Schema(t).name);
    // A negative local index here means the terminator, as NextField has already skipped the
    // stream fields with no local counterpart.
    if (f.local < 0) return {};
    if (Error err = read_field(f.local, f)) {
      // Each nested readStruct adds its own structure and field name as the error travels
      // outwards, so a failure deep inside a block reports the whole path to it.
      return Wrapf(err, "{}.{}", Schema(t).name, Schema(t).fields[static_cast<size_t>(f.local)].name);
    }
  }
}

// The plan of the element structure of a described list.
Result<StructPlan> elemPlan(Decoder& d, int32_t list_type, TypeId local) {
  const WireType* w = d.Lookup(list_type);  // fits() has checked it is a list
  // Leaves top_level at false: an element structure that shares no field name with the local
  // record is not refused for that, unlike the outermost record in decodeRecord.
  return d.Plan(w->elem, local);
}

Error readTransaction(Decoder& d, const StructPlan& plan, Transaction& tx) {
  Reader& r = d.reader();
  return readStruct(d, plan, TypeId::kTransaction, [&](int local, const FieldPlan&) -> Error {
    // The cases are local indices, matching the Field numbers in putTransaction, whatever order
    // the stream describes its fields in: if it lists Nonce first, the plan still delivers it as
    // 3. The default case stands for the last declared field, so a newly added field needs its own
    // case before it.
    switch (local) {
      case 0: return r.ByteArray(tx.From.bytes);
      case 1: return r.ByteArray(tx.To.bytes);
      case 2: return r.BigIntValue(tx.Value);
      case 3: return r.Uint(tx.Nonce);
      case 4: return r.Uint(tx.GasLimit);
      case 5: return r.Uint(tx.GasPrice);
      case 6: return r.ByteString(tx.Data);
      default: return r.ByteArray(tx.Signature);
    }
  });
}

Error readAccount(Decoder& d, const StructPlan& plan, Account& a) {
  Reader& r = d.reader();
  return readStruct(d, plan, TypeId::kAccount, [&](int local, const FieldPlan&) -> Error {
    switch (local) {
      case 0: return r.ByteArray(a.Address.bytes);
      case 1: return r.BigIntValue(a.Balance);
      case 2: return r.Uint(a.Nonce);
      case 3: return r.ByteArray(a.CodeHash.bytes);
      default: return r.ByteArray(a.StorageRoot.bytes);
    }
  });
}

Error readTxInput(Decoder& d, const StructPlan& plan, TxInput& in) {
  Reader& r = d.reader();
  return readStruct(d, plan, TypeId::kTxInput, [&](int local, const FieldPlan&) -> Error {
    switch (local) {
      case 0: return r.ByteArray(in.KeyImage.bytes);
      case 1: return readBytesList(d, in.RingMembers);
      default: return r.ByteString(in.RingSignature);
    }
  });
}

Error readTxOutput(Decoder& d, const StructPlan& plan, TxOutput& o) {
  Reader& r = d.reader();
  return readStruct(d, plan, TypeId::kTxOutput, [&](int local, const FieldPlan&) -> Error {
    switch (local) {
      case 0: return r.ByteArray(o.OneTimeAddress);
      case 1: return r.ByteArray(o.Commitment);
      case 2: return r.ByteArray(o.TxPublicKey);
      default: return r.ByteString(o.EncryptedAmount);
    }
  });
}

// A list of structures held directly.
template <class T, class ReadFn>
Error readRecordList(Decoder& d, int32_t list_type, TypeId elem, std::vector<T>& out, ReadFn read) {
  auto plan = elemPlan(d, list_type, elem);
  if (!plan) return plan.error();
  uint64_t n = 0;
  if (Error err = d.reader().Count(n)) return err;
  // Count only promises one input byte per element, while the element in memory can be far larger,
  // so the budget is charged before the reserve. A TxOutput, for example, has 99 bytes of arrays
  // plus a vector, typically 128 bytes in all, and may arrive as a lone terminator.
  if (Error err = d.Allot(n, sizeof(T))) return err;
  out.clear();
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    if (Error err = read(d, *plan, out.emplace_back())) return err;
  }
  return {};
}

// A list of references to structures; every element is created fresh.
template <class T, class ReadFn>
Error readRefList(Decoder& d, int32_t list_type, TypeId elem, std::vector<std::shared_ptr<T>>& out,
                  ReadFn read) {
  auto plan = elemPlan(d, list_type, elem);
  if (!plan) return plan.error();
  uint64_t n = 0;
  if (Error err = d.reader().Count(n)) return err;
  // The element, the pointer to it and make_shared's control block.
  if (Error err = d.Allot(n, sizeof(T) + sizeof(std::shared_ptr<T>) + 16)) return err;
  out.clear();
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    // Each pointer is filled as it is added, so a block that decodes successfully holds no null
    // transaction and putBlock will accept it again.
    auto& v = out.emplace_back(std::make_shared<T>());
    if (Error err = read(d, *plan, *v)) return err;
  }
  return {};
}

Error readPrivateTransaction(Decoder& d, const StructPlan& plan, PrivateTransaction& tx) {
  Reader& r = d.reader();
  return readStruct(d, plan, TypeId::kPrivateTransaction, [&](int local, const FieldPlan& f) -> Error {
    switch (local) {
      case 0: return readUint8(r, tx.Version);
      // The element type of the list is whatever this stream described, so the field's wire type
      // is passed on and readRecordList makes a plan for the elements from it. The scalar fields
      // need no plan.
      case 1: return readRecordList(d, f.wire_type, TypeId::kTxInput, tx.Inputs, readTxInput);
      case 2: return readRecordList(d, f.wire_type, TypeId::kTxOutput, tx.Outputs, readTxOutput);
      case 3: return r.Uint(tx.Fee);
      case 4: return r.ByteString(tx.Extra);
      case 5: return r.Uint(tx.GasLimit);
      default: return r.Uint(tx.GasPrice);
    }
  });
}

Error readBlockHeader(Decoder& d, const StructPlan& plan, BlockHeader& h) {
  Reader& r = d.reader();
  return readStruct(d, plan, TypeId::kBlockHeader, [&](int local, const FieldPlan&) -> Error {
    switch (local) {
      case 0: return readUint32(r, h.Version);
      case 1: return r.Uint(h.Height);
      case 2: return r.Int(h.Timestamp);
      case 3: return r.ByteArray(h.PrevBlockHash.bytes);
      case 4: return r.ByteArray(h.StateRoot.bytes);
      case 5: return r.ByteArray(h.TxRoot.bytes);
      case 6: return r.ByteArray(h.ValidatorAddr.bytes);
      default: return r.ByteArray(h.Signature);
    }
  });
}

Error readBlock(Decoder& d, const StructPlan& plan, Block& b) {
  return readStruct(d, plan, TypeId::kBlock, [&](int local, const FieldPlan& f) -> Error {
    switch (local) {
      case 0: {
        // The header is a structure inside the block, so it needs a plan of its own. If the stream
        // leaves this field out, the case never runs and Header stays null; callers must be ready
        // for that.
        auto hp = d.Plan(f.wire_type, TypeId::kBlockHeader);
        if (!hp) return hp.error();
        b.Header = std::make_shared<BlockHeader>();
        return readBlockHeader(d, *hp, *b.Header);
      }
      case 1: return readRefList(d, f.wire_type, TypeId::kTransaction, b.Transactions, readTransaction);
      default:
        return readRefList(d, f.wire_type, TypeId::kPrivateTransaction, b.PrivateTransactions,
                           readPrivateTransaction);
    }
  });
}

Error readLog(Decoder& d, const StructPlan& plan, Log& l) {
  Reader& r = d.reader();
  return readStruct(d, plan, TypeId::kLog, [&](int local, const FieldPlan&) -> Error {
    switch (local) {
      case 0: return r.ByteArray(l.Address.bytes);
      case 1: return readHashList(r, l.Topics);
      default: return r.ByteString(l.Data);
    }
  });
}

Error readReceipt(Decoder& d, const StructPlan& plan, Receipt& rc) {
  Reader& r = d.reader();
  return readStruct(d, plan, TypeId::kReceipt, [&](int local, const FieldPlan& f) -> Error {
    switch (local) {
      case 0: return r.ByteArray(rc.TxHash.bytes);
      case 1: return r.ByteArray(rc.BlockHash.bytes);
      case 2: return r.Uint(rc.Height);
      case 3: return r.Uint(rc.GasUsed);
      // Success is written as an unsigned 1 but read through Bool, so the two forms have to stay
      // compatible on the wire.
      case 4: return r.Bool(rc.Success);
      case 5: return readRecordList(d, f.wire_type, TypeId::kLog, rc.Logs, readLog);
      case 6: return r.Text(rc.Error);
      case 7: return r.ByteArray(rc.ContractAddress.bytes);
      default: return r.ByteString(rc.ReturnData);
    }
  });
}

// Reads the first value of a stream into a fresh record of type t.
template <class T, class ReadFn>
Result<T> decodeRecord(std::span<const uint8_t> data, TypeId t, ReadFn read) {
  // The decoder holds the reading position, so the order is fixed: Next stops at the value, Plan
  // matches its type, and only then may read consume it.
  Decoder d(data);
  auto id = d.Next();
  if (!id) return Fail(id.error());
  auto plan = d.Plan(*id, t, /*top_level=*/true);
  if (!plan) return Fail(plan.error());
  // Value-initialised because the encoder leaves out zero and empty fields: what the stream
  // doesn't mention must already hold its default.
  T v{};
  if (Error err = read(d, *plan, v)) return Fail(std::move(err));
  return v;
}

}  // namespace

Account NewAccount(const types::Address& address) {
  Account a;
  a.Address = address;
  // Set explicitly, since an absent balance compares unequal to a zero one and is encoded
  // differently.
  a.Balance = BigInt(0);
  return a;
}

Block NewBlock(BlockHeader header, std::vector<std::shared_ptr<Transaction>> transactions) {
  Block b;
  b.Header = std::make_shared<BlockHeader>(std::move(header));
  b.Transactions = std::move(transactions);
  return b;
}

// ---- Encode ----

Result<Bytes> Encode(TypeRegistry& reg, const Account& v) {
  return encodeRecord(reg, TypeId::kAccount, 256, [&](Bytes& out) {
    putAccount(out, v);
    return Error();
  });
}

Result<Bytes> Encode(TypeRegistry& reg, const Transaction& v) {
  return encodeRecord(reg, TypeId::kTransaction, 256 + txSize(v), [&](Bytes& out) {
    putTransaction(out, v);
    return Error();
  });
}

Result<Bytes> Encode(TypeRegistry& reg, const PrivateTransaction& v) {
  return encodeRecord(reg, TypeId::kPrivateTransaction, kDescriptionsSize, [&](Bytes& out) {
    putPrivateTransaction(out, v);
    return Error();
  });
}

Result<Bytes> Encode(TypeRegistry& reg, const Block& v) {
  size_t hint = kDescriptionsSize + 256;
  // A null transaction counts as 0 here and is left for putBlock to report. Two transactions with
  // 0 and 100 bytes of Data give 1280 + 180 + 280 = 1740. The figure only sets the reserve, so a
  // poor guess costs a reallocation and never changes the output.
  for (const auto& tx : v.Transactions) hint += tx ? txSize(*tx) : 0;
  hint += v.PrivateTransactions.size() * 512;
  return encodeRecord(reg, TypeId::kBlock, hint, [&](Bytes& out) { return putBlock(out, v); });
}

Result<Bytes> Encode(TypeRegistry& reg, const Receipt& v) {
  return encodeRecord(reg, TypeId::kReceipt, kDescriptionsSize, [&](Bytes& out) {
    putReceipt(out, v);
    return Error();
  });
}

size_t TxSizeInBlock(const Transaction& tx) {
  // A scratch buffer per thread: the builder asks this for every candidate of every block.
  thread_local Bytes scratch;
  // putTransaction appends, so without this the sizes of earlier calls on the thread would add up.
  // Clearing a vector keeps its capacity, which is what saves the allocation on later calls.
  scratch.clear();
  putTransaction(scratch, tx);
  return scratch.size();
}

// These bind the process-wide registry. Type numbers are part of the stream, so the choice of
// registry can change the bytes, and with them the hashes below.
Result<Bytes> Encode(const Account& v) { return Encode(TypeRegistry::Process(), v); }
Result<Bytes> Encode(const Transaction& v) { return Encode(TypeRegistry::Process(), v); }
Result<Bytes> Encode(const PrivateTransaction& v) { return Encode(TypeRegistry::Process(), v); }
Result<Bytes> Encode(const Block& v) { return Encode(TypeRegistry::Process(), v); }
Result<Bytes> Encode(const Receipt& v) { return Encode(TypeRegistry::Process(), v); }

// ---- Decode ----

Result<Account> DecodeAccount(std::span<const uint8_t> data) {
  return decodeRecord<Account>(data, TypeId::kAccount, readAccount);
}

Result<Transaction> DecodeTx(std::span<const uint8_t> data) {
  return decodeRecord<Transaction>(data, TypeId::kTransaction, readTransaction);
}

Result<PrivateTransaction> DecodePrivateTx(std::span<const uint8_t> data) {
  return decodeRecord<PrivateTransaction>(data, TypeId::kPrivateTransaction, readPrivateTransaction);
}

Result<Block> DecodeBlock(std::span<const uint8_t> data) {
  return decodeRecord<Block>(data, TypeId::kBlock, readBlock);
}

Result<Receipt> DecodeReceipt(std::span<const uint8_t> data) {
  return decodeRecord<Receipt>(data, TypeId::kReceipt, readReceipt);
}

// ---- hashes ----

namespace {

Hash sha256(const Bytes& preimage) {
  crypto::Digest d = crypto::Sha256(preimage);
  Hash h;
  h.bytes = d;
  return h;
}

// Writes a fixed array as a top-level value of its own. The caller must pick a type whose length
// matches bytes.
Error writeArray(Encoder& enc, TypeId t, std::span<const uint8_t> bytes) {
  return enc.Write(t, [&](Bytes& out) {
    AppendByteArray(out, bytes);
    return Error();
  });
}

}  // namespace

// The order and types of these writes define the hash, so any change to them gives every
// transaction a new one. Unlike putTransaction, zero values are written too. Signature is not part
// of the preimage, so signing a transaction leaves its hash as it was.
Hash TxHash(TypeRegistry& reg, const Transaction& tx) {
  Bytes pre;
  pre.reserve(160 + tx.Data.size());
  Encoder enc(reg, pre);
  // Small fixed-size values: none of these writes can fail.
  (void)writeArray(enc, TypeId::kAddress, tx.From.bytes);
  (void)writeArray(enc, TypeId::kAddress, tx.To.bytes);
  enc.WriteByteString(tx.Value ? tx.Value->MagnitudeBytes() : Bytes());
  enc.WriteUint(tx.Nonce);
  enc.WriteUint(tx.GasLimit);
  enc.WriteUint(tx.GasPrice);
  enc.WriteByteString(tx.Data);
  return sha256(pre);
}

Hash PrivateTxHash(TypeRegistry& reg, const PrivateTransaction& tx) {
  Bytes pre;
  pre.reserve(kDescriptionsSize);
  Encoder enc(reg, pre);
  enc.WriteUint(tx.Version);
  (void)enc.Write(TypeId::kTxInputList, [&](Bytes& out) {
    // Writes the count even for an empty list, where putPrivateTransaction would leave the whole
    // field out; the preimage therefore has the same sequence of values for every transaction.
    putInputs(out, tx.Inputs);
    return Error();
  });
  (void)enc.Write(TypeId::kTxOutputList, [&](Bytes& out) {
    putOutputs(out, tx.Outputs);
    return Error();
  });
  enc.WriteUint(tx.Fee);
  return sha256(pre);
}

// Signature stays out of the preimage, so the hash is the same before and after the header is
// signed. The transactions are covered only through TxRoot, which must be set before hashing.
Hash HeaderHash(TypeRegistry& reg, const BlockHeader& h) {
  Bytes pre;
  pre.reserve(320);
  Encoder enc(reg, pre);
  enc.WriteUint(h.Version);
  enc.WriteUint(h.Height);
  enc.WriteInt(h.Timestamp);
  (void)writeArray(enc, TypeId::kHash, h.PrevBlockHash.bytes);
  (void)writeArray(enc, TypeId::kHash, h.StateRoot.bytes);
  (void)writeArray(enc, TypeId::kHash, h.TxRoot.bytes);
  (void)writeArray(enc, TypeId::kAddress, h.ValidatorAddr.bytes);
  return sha256(pre);
}

Hash TxHash(const Transaction& tx) { return TxHash(TypeRegistry::Process(), tx); }
Hash PrivateTxHash(const PrivateTransaction& tx) { return PrivateTxHash(TypeRegistry::Process(), tx); }
Hash HeaderHash(const BlockHeader& h) { return HeaderHash(TypeRegistry::Process(), h); }

Hash BlockHash(const Block& b) { return b.Header ? HeaderHash(*b.Header) : HeaderHash(BlockHeader{}); }

Hash TxRoot(const Block& b) {
  std::vector<Hash> hashes;
  hashes.reserve(b.Transactions.size());
  // An absent transaction adds a zero hash and so keeps its place; the list stays one entry per
  // transaction, as the other overload expects.
  for (const auto& tx : b.Transactions) hashes.push_back(tx ? TxHash(*tx) : Hash{});
  return TxRoot(b, hashes);
}

// Hashes one flat concatenation, not a tree: two public transactions and one private make a
// 96-byte input. The public part comes wholly from txHashes, while b supplies the private
// transactions and the test for an empty block.
Hash TxRoot(const Block& b, std::span<const Hash> txHashes) {
  // Without this an empty block would get the SHA-256 of no input, which is not the zero hash.
  if (b.Transactions.empty() && b.PrivateTransactions.empty()) return Hash{};
  Bytes hashes;
  hashes.reserve(32 * (txHashes.size() + b.PrivateTransactions.size()));
  for (const Hash& h : txHashes) hashes.insert(hashes.end(), h.bytes.begin(), h.bytes.end());
  for (const auto& ptx : b.PrivateTransactions) {
    const Hash h = ptx ? PrivateTxHash(*ptx) : Hash{};
    hashes.insert(hashes.end(), h.bytes.begin(), h.bytes.end());
  }
  return sha256(hashes);
}

}  // namespace orvane::types

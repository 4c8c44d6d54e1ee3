/*
 * Writes and reads a self-describing binary stream: each message is a length, a signed type number
 * and a body, where a negative number introduces a type description and a positive one a value.
 * The schema table describes the local types; TypeRegistry numbers them and prepares their
 * descriptions, which Encoder puts ahead of the first value that needs them. On the way back
 * Decoder::Next collects the descriptions it meets, Plan matches a described structure's fields to
 * local ones by name, and Skip passes over values without storing them. Reader supplies the
 * primitive forms that the decoding side shares.
 */
#include "core/types/codec.hpp"

#include <bit>
#include <cstring>

#include "core/types/codec_decoder.hpp"

namespace orvane::types {
namespace {

// A non-zero predefined number wins; the id beside it is filler and must not be followed.
constexpr TypeRef P(int32_t n) { return TypeRef{n, TypeId::kAccount}; }
// Zero in the first member marks a type of the schema table, to be found by id.
constexpr TypeRef T(TypeId id) { return TypeRef{0, id}; }

// Names and order in these field tables go into the descriptions, and the order also decides the
// order of numbering, so changing either changes the encoded bytes. Plan matches by these same
// names.
constexpr FieldSchema kAccountFields[] = {
    {"Address", T(TypeId::kAddress)}, {"Balance", T(TypeId::kBigInt)}, {"Nonce", P(kUintType)},
    {"CodeHash", T(TypeId::kHash)},   {"StorageRoot", T(TypeId::kHash)},
};
constexpr FieldSchema kTransactionFields[] = {
    {"From", T(TypeId::kAddress)},   {"To", T(TypeId::kAddress)},       {"Value", T(TypeId::kBigInt)},
    {"Nonce", P(kUintType)},         {"GasLimit", P(kUintType)},        {"GasPrice", P(kUintType)},
    {"Data", P(kBytesType)},         {"Signature", T(TypeId::kSignature)},
};
constexpr FieldSchema kPrivateTransactionFields[] = {
    {"Version", P(kUintType)},  {"Inputs", T(TypeId::kTxInputList)}, {"Outputs", T(TypeId::kTxOutputList)},
    {"Fee", P(kUintType)},      {"Extra", P(kBytesType)},            {"GasLimit", P(kUintType)},
    {"GasPrice", P(kUintType)},
};
constexpr FieldSchema kTxInputFields[] = {
    {"KeyImage", T(TypeId::kHash)},
    {"RingMembers", T(TypeId::kBytesList)},
    {"RingSignature", P(kBytesType)},
};
constexpr FieldSchema kTxOutputFields[] = {
    {"OneTimeAddress", T(TypeId::kPoint33)},
    {"Commitment", T(TypeId::kPoint33)},
    {"TxPublicKey", T(TypeId::kPoint33)},
    {"EncryptedAmount", P(kBytesType)},
};
constexpr FieldSchema kBlockHeaderFields[] = {
    {"Version", P(kUintType)},           {"Height", P(kUintType)},         {"Timestamp", P(kIntType)},
    {"PrevBlockHash", T(TypeId::kHash)}, {"StateRoot", T(TypeId::kHash)},  {"TxRoot", T(TypeId::kHash)},
    {"ValidatorAddr", T(TypeId::kAddress)}, {"Signature", T(TypeId::kSignature)},
};
constexpr FieldSchema kBlockFields[] = {
    {"Header", T(TypeId::kBlockHeader)},
    {"Transactions", T(TypeId::kTxList)},
    {"PrivateTransactions", T(TypeId::kPrivateTxList)},
};
constexpr FieldSchema kReceiptFields[] = {
    {"TxHash", T(TypeId::kHash)},   {"BlockHash", T(TypeId::kHash)},
    {"Height", P(kUintType)},       {"GasUsed", P(kUintType)},
    {"Success", P(kBoolType)},      {"Logs", T(TypeId::kLogList)},
    {"Error", P(kStringType)},      {"ContractAddress", T(TypeId::kAddress)},
    {"ReturnData", P(kBytesType)},
};
constexpr FieldSchema kLogFields[] = {
    {"Address", T(TypeId::kAddress)},
    {"Topics", T(TypeId::kHashList)},
    {"Data", P(kBytesType)},
};

// P(0) stands for no element. Its id still reads as kAccount, so code that follows elem has to
// check the kind first.
constexpr TypeSchema Struct(std::string_view name, std::span<const FieldSchema> fields) {
  return TypeSchema{TypeKind::kStruct, name, name, P(0), false, 0, fields};
}
constexpr TypeSchema Array(std::string_view name, std::string_view text, int32_t len) {
  return TypeSchema{TypeKind::kArray, name, text, P(kUintType), false, len, {}};
}
// by_ref affects naming alone: numberTree leaves the element type unnamed when it is set.
constexpr TypeSchema List(std::string_view text, TypeRef elem, bool by_ref) {
  return TypeSchema{TypeKind::kList, "", text, elem, by_ref, 0, {}};
}

// Indexed by TypeId. constexpr, so it is in place before any static initialiser of the
// program can encode.
constexpr TypeSchema kSchemas[kTypeIdCount] = {
    Struct("Account", kAccountFields),
    Array("Address", "types.Address", 20),
    Array("Hash", "types.Hash", 32),
    TypeSchema{TypeKind::kCustom, "Int", "big.Int", P(0), false, 0, {}},
    Array("", "[65]uint8", 65),
    Array("", "[33]uint8", 33),
    Struct("Transaction", kTransactionFields),
    Struct("PrivateTransaction", kPrivateTransactionFields),
    Struct("TxInput", kTxInputFields),
    Struct("TxOutput", kTxOutputFields),
    Struct("BlockHeader", kBlockHeaderFields),
    Struct("Block", kBlockFields),
    Struct("Receipt", kReceiptFields),
    Struct("Log", kLogFields),
    List("[]*types.Transaction", T(TypeId::kTransaction), true),
    List("[]*types.PrivateTransaction", T(TypeId::kPrivateTransaction), true),
    List("[]types.TxInput", T(TypeId::kTxInput), false),
    List("[]types.TxOutput", T(TypeId::kTxOutput), false),
    List("[][]uint8", P(kBytesType), false),
    List("[]types.Log", T(TypeId::kLog), false),
    List("[]types.Hash", T(TypeId::kHash), false),
};

constexpr size_t Index(TypeId t) { return static_cast<size_t>(t); }
// Sets of types are kept as 32-bit masks, which limits the table to 32 entries.
constexpr uint32_t Bit(TypeId t) { return uint32_t{1} << Index(t); }

// The name a type receives when first met at top level or as a field.
std::string_view NameAsField(const TypeSchema& s) { return s.name.empty() ? s.text : s.name; }

// 2^33 bytes, or 8 GiB; a message has to stay below this both when written by endMessage and when
// read by Next.
constexpr uint64_t kMaxMessage = uint64_t{1} << 33;
// A stream's types may refer to themselves, so the input could otherwise drive Skip into unbounded
// recursion.
constexpr int kMaxSkipDepth = 100;
constexpr uint64_t kMaxTypeNumber = INT32_MAX;

// The body of a description message of program type t numbered n.
void AppendDescriptionBody(Bytes& out, const TypeSchema& s, int32_t n, std::string_view name,
                           const auto& number_of) {
  // The minus sign is what tells Decoder::Next that a description follows and not a value.
  AppendInt(out, -static_cast<int64_t>(n));
  // Field of the type description that holds this kind.
  switch (s.kind) {
    // Fields are written as the distance from the previous field number, which starts at -1. Kinds
    // 0, 1, 2 and 4 therefore go out as 1, 2, 3 and 5, and parseDescription sees them as 0, 1, 2
    // and 4 again.
    case TypeKind::kArray: AppendUint(out, 1); break;
    case TypeKind::kList: AppendUint(out, 2); break;
    case TypeKind::kStruct: AppendUint(out, 3); break;
    case TypeKind::kCustom: AppendUint(out, 5); break;
  }
  // Common part: name (skipped when empty), number.
  AppendUint(out, 1);
  // The name is field 0 and the number field 1. With a name the steps are 1 and 1; without one a
  // single step of 2 goes straight to the number.
  if (!name.empty()) {
    AppendUint(out, 1);
    AppendByteString(out, {reinterpret_cast<const uint8_t*>(name.data()), name.size()});
    AppendUint(out, 1);
  } else {
    AppendUint(out, 2);
  }
  AppendInt(out, n);
  // A distance of zero ends a structure, here the common part.
  out.push_back(0);
  switch (s.kind) {
    case TypeKind::kArray:
      // The common part was field 0 of the kind's structure, so this step of 1 leads to the
      // element type and the next one to the length.
      AppendUint(out, 1);
      AppendInt(out, number_of(s.elem));
      AppendUint(out, 1);
      AppendInt(out, s.len);
      break;
    case TypeKind::kList:
      AppendUint(out, 1);
      AppendInt(out, number_of(s.elem));
      break;
    case TypeKind::kStruct:
      // An empty field list is left out altogether; parseDescription then keeps the count of zero
      // it started with.
      if (!s.fields.empty()) {
        AppendUint(out, 1);
        AppendUint(out, s.fields.size());
        for (const FieldSchema& f : s.fields) {
          AppendUint(out, 1);
          AppendByteString(out, {reinterpret_cast<const uint8_t*>(f.name.data()), f.name.size()});
          AppendUint(out, 1);
          AppendInt(out, number_of(f.type));
          out.push_back(0);
        }
      }
      break;
    case TypeKind::kCustom: break;
  }
  out.push_back(0);  // end of the kind's structure
  out.push_back(0);  // end of the type description
}

const Error& ErrTruncated() {
  // Built on first use, so it does not depend on the order in which static objects are
  // initialised.
  static const Error e = Error::New("unexpected end of data");
  return e;
}

}  // namespace

const TypeSchema& Schema(TypeId t) { return kSchemas[Index(t)]; }

// ---- TypeRegistry ----

namespace {

// Never freed: a registry is used until the process ends.
TypeRegistry* Numbered(std::initializer_list<TypeId> order) {
  auto* reg = new TypeRegistry();
  // Numbers are handed out in this order, and each type brings its whole tree along, so reordering
  // the list would change the encoded bytes.
  for (TypeId t : order) reg->Ensure(t);
  return reg;
}

// Null until UseForProcess is called; until then Process falls back to the node numbering.
std::atomic<TypeRegistry*> gProcess{nullptr};

}  // namespace

// The first call builds both registries, whichever is asked for. Initialisation of local statics
// is synchronised by the language, so concurrent first calls are fine.
TypeRegistry& TypeRegistry::For(Numbering n) {
  static TypeRegistry* const node =
      Numbered({TypeId::kAccount, TypeId::kBlock, TypeId::kReceipt});
  static TypeRegistry* const wallet = Numbered({TypeId::kAddress, TypeId::kTransaction});
  return n == Numbering::kNode ? *node : *wallet;
}

TypeRegistry& TypeRegistry::Process() {
  // Pairs with the release store in UseForProcess, so the registry's contents are visible to a
  // thread that sees the pointer.
  TypeRegistry* reg = gProcess.load(std::memory_order_acquire);
  return reg != nullptr ? *reg : For(Numbering::kNode);
}

void TypeRegistry::UseForProcess(Numbering n) { gProcess.store(&For(n), std::memory_order_release); }

// Returns 0 for a type that has no number yet. Loading ready with acquire is what lets the entry
// be read without taking mu_; Name and Description work the same way and return empty values
// instead.
int32_t TypeRegistry::Number(TypeId t) const {
  const Entry& e = entries_[Index(t)];
  return e.ready.load(std::memory_order_acquire) ? e.number : 0;
}

std::string TypeRegistry::Name(TypeId t) const {
  const Entry& e = entries_[Index(t)];
  return e.ready.load(std::memory_order_acquire) ? e.name : std::string();
}

Bytes TypeRegistry::Description(TypeId t) const {
  const Entry& e = entries_[Index(t)];
  return e.ready.load(std::memory_order_acquire) ? e.description : Bytes();
}

// Works under mu_ in four passes: number the whole tree, write the descriptions of the new
// entries, join them into prefixes, then publish. Each pass needs the previous one finished for
// the whole tree.
const TypeRegistry::Entry& TypeRegistry::numberSlow(TypeId t) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[Index(t)];
  // Another thread may have done the work while this one waited. Relaxed order is enough because
  // the mutex already orders the two.
  if (e.ready.load(std::memory_order_relaxed)) return e;

  std::array<bool, kTypeIdCount> was{};
  // Remembers which entries were numbered before this call. Those are already published and read
  // without the lock, so the passes below must leave them alone.
  for (size_t i = 0; i < kTypeIdCount; ++i) was[i] = entries_[i].number != 0;
  numberTree(t, NameAsField(kSchemas[Index(t)]));

  auto number_of = [this](const TypeRef& r) {
    return r.predefined != 0 ? r.predefined : entries_[Index(r.id)].number;
  };
  // A description quotes the numbers of its fields or element, which are known just now that
  // numberTree has returned.
  for (size_t i = 0; i < kTypeIdCount; ++i) {
    Entry& n = entries_[i];
    if (was[i] || n.number == 0) continue;
    Bytes body;
    AppendDescriptionBody(body, kSchemas[i], n.number, n.name, number_of);
    // The length in front of the body takes at most 9 bytes, a count byte and eight value bytes.
    n.description.reserve(body.size() + 9);
    AppendUint(n.description, body.size());
    n.description.insert(n.description.end(), body.begin(), body.end());
  }
  for (size_t i = 0; i < kTypeIdCount; ++i) {
    Entry& n = entries_[i];
    if (was[i] || n.number == 0) continue;
    // Joins the descriptions of the whole tree, already numbered types included, so that Encoder
    // can start a stream with one copy.
    describeInto(static_cast<TypeId>(i), n.prefix, n.tree);
  }
  // Publish only once the whole tree is complete: a reader that sees one ready flag sees
  // every entry written in this step.
  for (size_t i = 0; i < kTypeIdCount; ++i) {
    if (!was[i] && entries_[i].number != 0) entries_[i].ready.store(true, std::memory_order_release);
  }
  return e;
}

// Numbers t and whatever it refers to. A type that already has a number ends the recursion and
// keeps its first name, so the name depends on the path by which the type was first reached.
void TypeRegistry::numberTree(TypeId t, std::string_view name) {
  Entry& e = entries_[Index(t)];
  if (e.number != 0) return;
  const TypeSchema& s = kSchemas[Index(t)];
  auto visit_field = [this](const TypeRef& r) {
    if (r.predefined == 0) numberTree(r.id, NameAsField(kSchemas[Index(r.id)]));
  };
  switch (s.kind) {
    case TypeKind::kStruct:
      // A structure takes its number before its fields, so a field may refer back to it.
      e.number = next_++;
      e.name = name;
      for (const FieldSchema& f : s.fields) visit_field(f.type);
      break;
    case TypeKind::kArray:
    case TypeKind::kList:
      if (s.elem.predefined == 0) {
        // Elements held directly keep their own name; referenced records and array
        // elements go unnamed.
        std::string_view elem_name =
            (s.kind == TypeKind::kList && !s.elem_by_ref) ? kSchemas[Index(s.elem.id)].name : "";
        numberTree(s.elem.id, elem_name);
      }
      // The element's tree was numbered first, so a list or array gets a higher number than an
      // element numbered in the same walk.
      e.number = next_++;
      e.name = name;
      break;
    case TypeKind::kCustom:
      e.number = next_++;
      e.name = name;
      break;
  }
}

// Appends the description of t and then, depth first, those it refers to. The bit is set before
// descending, which ends cycles and avoids repeats; Decoder::Next refuses a stream that describes
// a type twice.
void TypeRegistry::describeInto(TypeId t, Bytes& out, uint32_t& described) const {
  if (described & Bit(t)) return;
  const Entry& e = entries_[Index(t)];
  out.insert(out.end(), e.description.begin(), e.description.end());
  described |= Bit(t);
  const TypeSchema& s = kSchemas[Index(t)];
  if (s.kind == TypeKind::kStruct) {
    for (const FieldSchema& f : s.fields) {
      if (f.type.predefined == 0) describeInto(f.type.id, out, described);
    }
  } else if (s.elem.predefined == 0 && s.kind != TypeKind::kCustom) {
    // Custom types are kept out by the condition above because their elem is the P(0) filler,
    // which would lead to the account description.
    describeInto(s.elem.id, out, described);
  }
}

// ---- primitive writers ----

void AppendUintSlow(Bytes& out, uint64_t x) {
  // Counts the significant bytes of x, which must not be zero since __builtin_clzll is undefined
  // there. 300 has 9 bits, giving (9 + 7) / 8 = 2.
  int n = (64 - __builtin_clzll(x) + 7) / 8;
  uint8_t buf[9];
  // The byte count goes out negated, so 300 becomes FE 01 2C: FE for two bytes, then the value
  // with its high byte first.
  buf[0] = static_cast<uint8_t>(256 - n);
  for (int i = n; i > 0; --i) {
    buf[i] = static_cast<uint8_t>(x);
    x >>= 8;
  }
  out.insert(out.end(), buf, buf + n + 1);
}

// The sign moves to the lowest bit, so small magnitudes stay short: 5 becomes 10 and -3 becomes 5.
// Complementing rather than negating also covers the lowest int64_t, which has no positive
// counterpart.
void AppendInt(Bytes& out, int64_t n) {
  uint64_t u = n < 0 ? (~static_cast<uint64_t>(n) << 1) | 1 : static_cast<uint64_t>(n) << 1;
  AppendUint(out, u);
}

// The bytes go out raw after their length, unlike in AppendByteArray, where each element is
// encoded as an integer of its own.
void AppendByteString(Bytes& out, std::span<const uint8_t> b) {
  AppendUint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

namespace {

// Writing of byte arrays four bytes at a time: each byte of 0x80 or more gains an FF in
// front of it, so byte i moves up by the number of such bytes up to and including it.
// The moves run in three steps (by four, two and one bytes), largest first.
struct Expand {
  uint64_t step[3];
  uint64_t escapes;  // the FF bytes, at their final places
  uint8_t size;      // output bytes
};

// Has one entry for each pattern of high bits in four bytes. For pattern 0101, bytes 0 and 2 are
// high: the shifts are 1, 1, 2, 2, the values land at 1, 2, 4, 5, the FF bytes at 0 and 3, and the
// size is 6.
constexpr std::array<Expand, 16> MakeExpand() {
  std::array<Expand, 16> t{};
  for (unsigned high = 0; high < 16; ++high) {
    unsigned shift[4] = {};
    unsigned pos[4] = {0, 1, 2, 3};
    unsigned seen = 0;
    for (unsigned i = 0; i < 4; ++i) {
      seen += (high >> i) & 1;
      shift[i] = seen;
    }
    for (unsigned st = 0; st < 3; ++st) {
      // Later bytes have the larger shifts, so moving them first clears the way for the earlier
      // ones.
      unsigned bit = 2 - st;
      for (unsigned i = 0; i < 4; ++i) {
        if ((shift[i] >> bit) & 1) {
          // The mask is taken where the byte stands before this step, hence the update of pos
          // after it.
          t[high].step[st] |= uint64_t{0xFF} << (8 * pos[i]);
          pos[i] += 1u << bit;
        }
      }
    }
    for (unsigned i = 0; i < 4; ++i) {
      if ((high >> i) & 1) t[high].escapes |= uint64_t{0xFF} << (8 * (pos[i] - 1));
    }
    t[high].size = static_cast<uint8_t>(4 + seen);
  }
  return t;
}

constexpr std::array<Expand, 16> kExpand = MakeExpand();

}  // namespace

// Gives the same bytes as encoding each element with AppendUint: 7F stays 7F and C3 becomes FF C3.
void AppendByteArray(Bytes& out, std::span<const uint8_t> b) {
  // This is the number of elements, not the number of bytes they take once escaped.
  AppendUint(out, b.size());
  size_t old = out.size();
  // In the worst case each byte doubles; the final resize cuts off what was not used.
  out.resize(old + 2 * b.size() + 8);  // slack for whole-word stores
  uint8_t* p = out.data() + old;
  const uint8_t* src = b.data();
  const uint8_t* const src_end = src + b.size();
  // The tables assume that byte i of memory is bits 8i and up of the word. Other byte orders use
  // the loop below for the whole input, with the same result.
  if constexpr (std::endian::native == std::endian::little) {
    // Branch-free, as hash and signature bytes are random and a branch on each would
    // mispredict half the time.
    for (; src_end - src >= 4; src += 4) {
      uint32_t x32;
      std::memcpy(&x32, src, 4);
      // Isolates the top bit of each byte and multiplies to gather them, so that bit i of high
      // tells whether byte i is 0x80 or more.
      unsigned high = ((((x32 >> 7) & 0x01010101u) * 0x01020408u) >> 24) & 0xF;
      const Expand& e = kExpand[high];
      uint64_t x = x32;
      for (unsigned st = 0; st < 3; ++st) {
        // Lifts the selected bytes out and puts them back 32, 16 or 8 bits higher, that is by
        // four, two or one bytes.
        uint64_t move = x & e.step[st];
        x = (x ^ move) | (move << (32u >> st));
      }
      x |= e.escapes;
      // Stores eight bytes though just e.size of them, 4 to 8, count; the next store overwrites
      // the rest.
      std::memcpy(p, &x, 8);
      p += e.size;
    }
  }
  for (; src != src_end; ++src) {
    // Store "c c" or "FF c" and advance by the element's width; the stray second byte of
    // a short element is overwritten by the next one.
    unsigned c = *src;
    unsigned high = c >> 7;
    // 0u - high is all ones for a high byte, which turns p[0] into FF, and zero otherwise, which
    // leaves c.
    p[0] = static_cast<uint8_t>(c | (0u - high));
    p[1] = static_cast<uint8_t>(c);
    p += 1 + high;
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

// A sign byte, 02 or 03 for negative, precedes the magnitude and is counted in the length: -300
// becomes 03 03 01 2C, the first 03 being the length.
void AppendBigInt(Bytes& out, const BigInt& v) {
  Bytes mag = v.MagnitudeBytes();
  AppendUint(out, mag.size() + 1);
  out.push_back(v.Sign() < 0 ? 0x03 : 0x02);
  out.insert(out.end(), mag.begin(), mag.end());
}

// ---- Encoder ----

size_t Encoder::beginValue(TypeId t) {
  const TypeRegistry::Entry& e = reg_.entry(t);
  if ((described_ & Bit(t)) == 0) {
    // At the start of a stream the prepared prefix covers the whole tree. Later on some of a new
    // type's parts may be described already, so describeInto adds the missing ones alone.
    if (described_ == 0) {
      out_.insert(out_.end(), e.prefix.begin(), e.prefix.end());
      described_ = e.tree;
    } else {
      reg_.describeInto(t, out_, described_);
    }
  }
  size_t start = beginMessage();
  AppendInt(out_, e.number);
  // A value that is not a structure has a zero byte ahead of it; a structure begins with its field
  // numbers instead.
  if (kSchemas[Index(t)].kind != TypeKind::kStruct) out_.push_back(0);
  return start;
}

// Returns an offset rather than a pointer, since writing the body may reallocate out_. The offset
// has to be passed to endMessage once the body is written.
size_t Encoder::beginMessage() {
  size_t start = out_.size();
  out_.push_back(0);  // room for a short length; longer ones shift the body
  return start;
}

Error Encoder::endMessage(size_t start) {
  uint64_t len = out_.size() - start - 1;
  if (len >= kMaxMessage) {
    // Drops the unfinished message, so out_ ends where it did before beginMessage.
    out_.resize(start);
    return Errorf("message of {} bytes is too long", len);
  }
  if (len < 0x80) {
    out_[start] = static_cast<uint8_t>(len);
    return {};
  }
  Bytes prefix;
  AppendUint(prefix, len);
  // One byte was reserved, so the body moves by the rest of the prefix: a length of 300 is FE 01
  // 2C, and the body shifts by two.
  out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start) + 1, prefix.size() - 1, 0);
  std::memcpy(out_.data() + start, prefix.data(), prefix.size());
  return {};
}

// The type number is a predefined one, so no description has to precede the message; WriteInt and
// WriteByteString rely on the same.
void Encoder::WriteUint(uint64_t x) {
  size_t start = beginMessage();
  AppendInt(out_, kUintType);
  out_.push_back(0);
  AppendUint(out_, x);
  (void)endMessage(start);  // a few bytes can never reach the size limit
}

void Encoder::WriteInt(int64_t n) {
  size_t start = beginMessage();
  AppendInt(out_, kIntType);
  out_.push_back(0);
  AppendInt(out_, n);
  (void)endMessage(start);
}

void Encoder::WriteByteString(std::span<const uint8_t> b) {
  size_t start = beginMessage();
  AppendInt(out_, kBytesType);
  out_.push_back(0);
  AppendByteString(out_, b);
  // Only a byte string of 8 GiB could reach the size limit; no record holds one.
  (void)endMessage(start);
}

// ---- Reader ----

Error Reader::uintSlow(uint64_t& x) {
  if (p_ == end_) return ErrTruncated();
  uint8_t b = *p_++;
  // Undoes the negated count: FE means 2 bytes. First bytes from 0x80 to 0xF7 give counts above 8
  // and are refused.
  unsigned n = 256u - b;
  if (n > 8) return Errorf("invalid unsigned integer: byte count {} exceeds 8", n);
  if (remaining() < n) return ErrTruncated();
  uint64_t v = 0;
  // Leading zero bytes are accepted, so FE 00 05 reads as 5 although the writer would send 05.
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | *p_++;
  x = v;
  return {};
}

Error Reader::UintMax(uint64_t& x, uint64_t max) {
  if (Error err = Uint(x)) return err;
  if (x > max) return Errorf("value {} overflows a field of at most {}", x, max);
  return {};
}

Error Reader::Int(int64_t& n) {
  uint64_t u = 0;
  if (Error err = Uint(u)) return err;
  // The lowest bit holds the sign: 5 gives ~2 = -3, and 10 gives 5.
  n = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
  return {};
}

Error Reader::Bool(bool& b) {
  uint64_t u = 0;
  if (Error err = Uint(u)) return err;
  if (u > 1) return Errorf("invalid boolean {}", u);
  b = u == 1;
  return {};
}

// An element takes at least one byte, so a count above the bytes left cannot be met. Refusing it
// here keeps a short input from announcing a huge list.
Error Reader::Count(uint64_t& n) {
  if (Error err = Uint(n)) return err;
  if (n > remaining()) return Errorf("count {} exceeds the {} bytes remaining", n, remaining());
  return {};
}

// The span points into the input and is valid no longer than it; the overload below copies.
Error Reader::ByteString(std::span<const uint8_t>& s) {
  uint64_t n = 0;
  if (Error err = Uint(n)) return err;
  if (n > remaining()) return Errorf("length {} exceeds the {} bytes remaining", n, remaining());
  s = {p_, static_cast<size_t>(n)};
  p_ += n;
  return {};
}

Error Reader::ByteString(Bytes& out) {
  std::span<const uint8_t> s;
  if (Error err = ByteString(s)) return err;
  out.assign(s.begin(), s.end());
  return {};
}

Error Reader::Text(std::string& out) {
  std::span<const uint8_t> s;
  if (Error err = ByteString(s)) return err;
  out.assign(reinterpret_cast<const char*>(s.data()), s.size());
  return {};
}

namespace {

// Decoding of byte arrays eight input bytes at a time. In the writer's form a byte below
// 0x80 stands for itself and FF precedes every byte of 0x80 or more, so which input bytes
// are escapes follows from their high bits and whether the chunk starts inside a pair.
struct ChunkStep {
  uint8_t keep;    // input bytes that are values
  uint8_t escape;  // input bytes that must be FF
  uint8_t count;   // number of values
  uint8_t next;    // 1 when the chunk ends after an escape; 2 when not in the writer's form
};

// The index is the eight high bits plus 256 if the chunk starts just after an escape. For pattern
// 00000110 outside a pair, byte 1 is an escape and byte 2 its value, so keep is 11111101, count is
// 7 and next is 0.
constexpr std::array<ChunkStep, 512> MakeChunkSteps() {
  std::array<ChunkStep, 512> t{};
  for (unsigned in_pair = 0; in_pair < 2; ++in_pair) {
    for (unsigned high = 0; high < 256; ++high) {
      ChunkStep st{};
      unsigned state = in_pair;
      for (unsigned j = 0; j < 8; ++j) {
        bool h = (high >> j) & 1;
        if (state == 1) {
          // The general path may still accept such a pair, so this marks the chunk for it and is
          // not an error.
          if (!h) state = 2;  // an escape followed by a small byte
          if (state == 2) break;
          st.keep |= static_cast<uint8_t>(1u << j);
          ++st.count;
          state = 0;
        } else if (h) {
          st.escape |= static_cast<uint8_t>(1u << j);
          state = 1;
        } else {
          st.keep |= static_cast<uint8_t>(1u << j);
          ++st.count;
        }
      }
      st.next = static_cast<uint8_t>(state);
      t[in_pair * 256 + high] = st;
    }
  }
  return t;
}

constexpr std::array<ChunkStep, 512> kChunkSteps = MakeChunkSteps();

// Moves the kept bytes of a word down over the dropped ones in three steps (by one, two
// and four bytes), each step moving the bytes whose remaining distance has that bit.
struct Compress {
  uint64_t keep;
  uint64_t step[3];
};

// Indexed by the keep mask. A byte's distance is the number of dropped bytes below it: with keep
// 11111101, bytes 2 to 7 each move down by one, all in the first step.
constexpr std::array<Compress, 256> MakeCompress() {
  std::array<Compress, 256> t{};
  for (unsigned keep = 0; keep < 256; ++keep) {
    unsigned dist[8] = {};
    unsigned pos[8] = {};
    unsigned kept = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if ((keep >> i) & 1) {
        t[keep].keep |= uint64_t{0xFF} << (8 * i);
        dist[i] = i - kept++;
        pos[i] = i;
      }
    }
    for (unsigned st = 0; st < 3; ++st) {
      for (unsigned i = 0; i < 8; ++i) {
        if (((keep >> i) & 1) && ((dist[i] >> st) & 1)) {
          // The mask is taken at the position the byte has reached so far, before this step moves
          // it.
          t[keep].step[st] |= uint64_t{0xFF} << (8 * pos[i]);
          pos[i] -= 1u << st;
        }
      }
    }
  }
  return t;
}

constexpr std::array<Compress, 256> kCompress = MakeCompress();

// Widens each bit to a whole byte: 101 becomes 0xFF00FF.
constexpr std::array<uint64_t, 256> MakeByteMasks() {
  std::array<uint64_t, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    for (unsigned j = 0; j < 8; ++j) {
      if ((m >> j) & 1) t[m] |= uint64_t{0xFF} << (8 * j);
    }
  }
  return t;
}

constexpr std::array<uint64_t, 256> kByteMasks = MakeByteMasks();

}  // namespace

// The count in the stream has to equal out.size(). On an error in the elements, out may already be
// partly filled.
Error Reader::ByteArray(std::span<uint8_t> out) {
  uint64_t n = 0;
  if (Error err = Uint(n)) return err;
  if (n != out.size()) return Errorf("array of {} elements, want {}", n, out.size());
  // Locals throughout: stores through out may alias the members, which would otherwise be
  // reloaded after every store.
  const uint8_t* p = p_;
  const uint8_t* const end = end_;
  uint8_t* dst = out.data();
  const size_t size = out.size();
  size_t k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Whole chunks whose values all belong to this array and that are in the writer's
    // form; the rest, including any other valid form, goes through the general path.
    unsigned in_pair = 0;
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // Gathers the top bits as AppendByteArray does, here for eight bytes: bit j of high belongs
      // to byte j.
      unsigned high = static_cast<unsigned>(((((w >> 7) & 0x0101010101010101ULL) * 0x0102040810204080ULL) >> 56));
      const ChunkStep& st = kChunkSteps[in_pair * 256 + high];
      // Leaves the fast path without consuming the chunk if it is not in the writer's form, if its
      // values would overrun the array, or if an expected escape is not FF, which shows as a
      // remaining bit in ~w.
      if (st.next == 2 || k + st.count > size || (~w & kByteMasks[st.escape]) != 0) break;
      const Compress& cm = kCompress[st.keep];
      uint64_t packed = w & cm.keep;
      for (unsigned i = 0; i < 3; ++i) {
        uint64_t move = packed & cm.step[i];
        // The distances are 8, 16 and 32 bits, matching the steps of one, two and four bytes in
        // kCompress.
        packed = (packed ^ move) | (move >> (8u << i));
      }
      // A whole-word store writes eight bytes even when fewer are values; the surplus is
      // overwritten later. Near the end of the array it would overrun, so the values go one by
      // one.
      if (k + 8 <= size) {
        std::memcpy(dst + k, &packed, 8);
      } else {
        for (unsigned j = 0; j < st.count; ++j) dst[k + j] = static_cast<uint8_t>(packed >> (8 * j));
      }
      k += st.count;
      in_pair = st.next;
      p += 8;
    }
    // Resume at the start of an element: step back onto a pending escape.
    p -= in_pair;
  }
  for (; k < size; ++k) {
    if (p != end && *p < 0x80) {
      dst[k] = *p++;
    } else if (end - p >= 2 && p[0] == 0xFF && p[1] >= 0x80) {
      dst[k] = p[1];
      p += 2;
    } else {
      // Takes the longer forms, such as FE 00 05 for 5, and reports truncated input. UintMax works
      // on p_, so the local position is handed over and fetched back.
      p_ = p;
      uint64_t v = 0;
      if (Error err = UintMax(v, 0xFF)) return err;
      p = p_;
      dst[k] = static_cast<uint8_t>(v);
    }
  }
  p_ = p;
  return {};
}

Error Reader::BigIntValue(std::optional<BigInt>& v) {
  std::span<const uint8_t> s;
  if (Error err = ByteString(s)) return err;
  if (s.empty()) {
    // An empty string yields a zero that is present, not an absent value.
    v.emplace();
    return {};
  }
  if (s[0] != 0x02 && s[0] != 0x03) return Errorf("invalid big integer form {:#04x}", s[0]);
  BigInt x = BigInt::FromBytes(s.subspan(1));
  if (s[0] == 0x03) x = x.Neg();
  v = std::move(x);
  return {};
}

// ---- Decoder ----

Decoder::Decoder(std::span<const uint8_t> stream)
    : pos_(stream.data()),
      end_(stream.data() + stream.size()),
      allowance_(kDecodeAllowance + kDecodedBytesPerInputByte * stream.size()) {
  // Room for what a block's descriptions need, so that reading one rarely reallocates.
  types_.reserve(24);
  fields_.reserve(64);
  field_plans_.reserve(64);
  plans_.reserve(8);
}

// Charges an allocation against a budget that grows with the size of the input. With 1000 bytes
// left, 30 elements of 32 bytes pass and leave 40; two more are then refused.
Error Decoder::Allot(uint64_t count, size_t size) {
  // count never exceeds the input's length, so the product cannot overflow.
  const uint64_t bytes = count * size;
  if (bytes > allowance_) {
    return Errorf("{} elements of {} bytes: more memory than the input may decode to", count, size);
  }
  allowance_ -= bytes;
  return {};
}

// dense_ holds the index plus one, so that 0 means not described, while sparse_ holds the index
// itself. The pointer leads into types_ and must not be kept across Next, which may reallocate it.
const WireType* Decoder::Lookup(int32_t id) const {
  if (id >= kFirstProgramType && id < kFirstProgramType + static_cast<int32_t>(dense_.size())) {
    uint32_t i = dense_[static_cast<size_t>(id - kFirstProgramType)];
    return i ? &types_[i - 1] : nullptr;
  }
  auto it = sparse_.find(id);
  return it == sparse_.end() ? nullptr : &types_[it->second];
}

// Takes in descriptions until a value message arrives, then leaves r_ at that value's body and
// returns its type number.
Result<int32_t> Decoder::Next() {
  for (;;) {
    if (pos_ == end_) return Fail(Error::New("no value in stream"));
    Reader head(pos_, end_);
    uint64_t len = 0;
    if (Error err = head.Uint(len)) return Fail(Wrap(err, "message length"));
    if (len >= kMaxMessage) return Fail(Errorf("message length {} too large", len));
    if (len > head.remaining()) {
      return Fail(Errorf("message length {} exceeds the {} bytes remaining", len, head.remaining()));
    }
    if (len == 0) return Fail(Error::New("empty message"));
    // The reader ends where the message ends, so a malformed body cannot run into the following
    // message.
    Reader body(head.pos(), head.pos() + len);
    // Moves on before the body is read, so the next call starts at the next message however much
    // of this one was consumed.
    pos_ = head.pos() + len;
    int64_t t = 0;
    if (Error err = body.Int(t)) return Fail(Wrap(err, "type number"));
    if (t > 0) {
      if (static_cast<uint64_t>(t) > kMaxTypeNumber) return Fail(Errorf("type number {} out of range", t));
      r_ = body;
      return static_cast<int32_t>(t);
    }
    if (t == 0) return Fail(Error::New("type number 0"));
    // Keeps -t within int32_t for the cast below.
    if (t < -static_cast<int64_t>(kMaxTypeNumber)) return Fail(Errorf("type number {} out of range", t));
    int32_t id = static_cast<int32_t>(-t);
    if (id < kFirstProgramType) return Fail(Errorf("description of predefined type {}", id));
    // A second description would also clash with plans_, which caches by type number.
    if (Lookup(id) != nullptr) return Fail(Errorf("duplicate description of type {}", id));
    // The types a description mentions need not be known yet; they are looked up when a value is
    // matched or skipped.
    WireType w{};
    if (Error err = parseDescription(body, w)) return Fail(Wrapf(err, "description of type {}", id));
    if (body.remaining() != 0) return Fail(Errorf("description of type {}: trailing bytes", id));
    types_.push_back(w);
    if (id < kFirstProgramType + static_cast<int32_t>(dense_.size())) {
      // The size after the push is the index plus one, which is the form Lookup expects.
      dense_[static_cast<size_t>(id - kFirstProgramType)] = static_cast<uint32_t>(types_.size());
    } else {
      sparse_[id] = static_cast<uint32_t>(types_.size() - 1);
    }
  }
}

namespace {

// Walks the fields of a structure of the description format: calls on(field) for each
// present field, which must be below count.
template <class Fn>
Error ForEachField(Reader& r, int count, Fn&& on) {
  int64_t last = -1;
  for (;;) {
    uint64_t delta = 0;
    if (Error err = r.Uint(delta)) return err;
    if (delta == 0) return {};
    // Compared before adding, so a huge distance cannot overflow last. With count 3 and last 1, a
    // step of 1 is the largest allowed.
    if (delta > static_cast<uint64_t>(count - 1 - last)) return Errorf("field number out of range");
    last += static_cast<int64_t>(delta);
    if (Error err = on(static_cast<int>(last))) return err;
  }
}

Error ReadTypeNumber(Reader& r, int32_t& id) {
  int64_t n = 0;
  if (Error err = r.Int(n)) return err;
  // Zero is refused, which lets the callers use 0 to mean that no type was given.
  if (n <= 0 || static_cast<uint64_t>(n) > kMaxTypeNumber) return Errorf("invalid type number {}", n);
  id = static_cast<int32_t>(n);
  return {};
}

}  // namespace

Error Decoder::parseCommon(Reader& r) {
  // The name and number restate the message; the reader goes by the message's number.
  return ForEachField(r, 2, [&](int f) -> Error {
    if (f == 0) {
      std::span<const uint8_t> name;
      return r.ByteString(name);
    }
    int64_t n = 0;
    return r.Int(n);
  });
}

Error Decoder::parseFieldList(Reader& r, WireType& w) {
  uint64_t count = 0;
  if (Error err = r.Count(count)) return err;
  // Fields of all types share one vector, and an index stays valid when it grows where a pointer
  // would not.
  w.first_field = static_cast<uint32_t>(fields_.size());
  w.num_fields = static_cast<uint32_t>(count);
  for (uint64_t i = 0; i < count; ++i) {
    WireField wf{{}, 0};
    Error err = ForEachField(r, 2, [&](int f) -> Error {
      if (f == 0) {
        std::span<const uint8_t> name;
        if (Error e = r.ByteString(name)) return e;
        // The name stays a view into the stream, which therefore has to outlive the decoder's use
        // of it.
        wf.name = {reinterpret_cast<const char*>(name.data()), name.size()};
        return {};
      }
      return ReadTypeNumber(r, wf.type);
    });
    if (err) return err;
    if (wf.type == 0) return Errorf("field {} without type", i);
    fields_.push_back(wf);
  }
  return {};
}

// A description is a structure whose one present field selects the kind; a second one is refused
// because w holds a single kind.
Error Decoder::parseDescription(Reader& r, WireType& w) {
  bool have = false;
  Error err = ForEachField(r, 7, [&](int kind) -> Error {
    if (have) return Error::New("more than one kind");
    have = true;
    switch (kind) {
      case 0: {  // array
        w.kind = WireType::Kind::kArray;
        Error e = ForEachField(r, 3, [&](int f) -> Error {
          if (f == 0) return parseCommon(r);
          if (f == 1) return ReadTypeNumber(r, w.elem);
          if (Error e2 = r.Int(w.len)) return e2;
          // Skip compares the length as an unsigned number, so a negative one is refused here.
          return w.len < 0 ? Errorf("negative array length {}", w.len) : Error();
        });
        if (e) return e;
        return w.elem == 0 ? Error::New("array without element type") : Error();
      }
      case 1: {  // list
        w.kind = WireType::Kind::kList;
        Error e = ForEachField(r, 2, [&](int f) -> Error {
          if (f == 0) return parseCommon(r);
          return ReadTypeNumber(r, w.elem);
        });
        if (e) return e;
        return w.elem == 0 ? Error::New("list without element type") : Error();
      }
      case 2:  // structure
        w.kind = WireType::Kind::kStruct;
        // Set here as well, so that a structure without a field list still has a valid, empty
        // range.
        w.first_field = static_cast<uint32_t>(fields_.size());
        return ForEachField(r, 2, [&](int f) -> Error {
          if (f == 0) return parseCommon(r);
          return parseFieldList(r, w);
        });
      case 3: return Error::New("maps are not supported");
      default:  // custom forms: 4 is the one big integers use
        w.kind = kind == 4 ? WireType::Kind::kCustom : WireType::Kind::kOtherCustom;
        return ForEachField(r, 1, [&](int) { return parseCommon(r); });
    }
  });
  if (err) return err;
  if (!have) return Error::New("empty description");
  return {};
}

// Tells whether a value of the stream's type can be read into the local one. Structures are
// compared by kind alone, their fields being left to Plan. The recursion follows the local
// elements and stops at a structure, so a self-referring stream type cannot prolong it.
bool Decoder::fits(int32_t wire_id, const TypeRef& local) const {
  if (local.predefined != 0) return wire_id == local.predefined;
  const TypeSchema& s = kSchemas[Index(local.id)];
  const WireType* w = Lookup(wire_id);
  if (w == nullptr) return false;
  switch (s.kind) {
    case TypeKind::kStruct: return w->kind == WireType::Kind::kStruct;
    case TypeKind::kArray: return w->kind == WireType::Kind::kArray && w->len == s.len && fits(w->elem, s.elem);
    case TypeKind::kList: return w->kind == WireType::Kind::kList && fits(w->elem, s.elem);
    case TypeKind::kCustom: return w->kind == WireType::Kind::kCustom;
  }
  return false;
}

// Resolves the fields of a stream structure against a local one once and caches the result under
// both types. Fields may differ in order or be missing on either side, but a shared name needs a
// fitting type.
Result<StructPlan> Decoder::Plan(int32_t wire_id, TypeId local, bool top_level) {
  const TypeSchema& s = kSchemas[Index(local)];
  for (const CachedPlan& c : plans_) {
    if (c.wire_id == wire_id && c.local == local) {
      // A nested value may match no fields at all, but a top-level one may not. Such a cached plan
      // is passed over, so that the code below reports the mismatch.
      if (top_level && !c.any_matched && c.plan.count > 0 && !s.fields.empty()) break;
      return c.plan;
    }
  }
  const WireType* w = Lookup(wire_id);
  if (w == nullptr && wire_id >= kFirstProgramType) return Fail(Errorf("unknown type {}", wire_id));
  if (w == nullptr || w->kind != WireType::Kind::kStruct) {
    return Fail(Errorf("type mismatch: {} needs a structure, stream has type {}", s.name, wire_id));
  }
  StructPlan plan{static_cast<uint32_t>(field_plans_.size()), w->num_fields};
  bool any = false;
  for (const WireField& wf : Fields(*w)) {
    // Stays -1 when there is no local field of that name; the plan keeps the stream type so the
    // value can still be passed over.
    int32_t match = -1;
    for (size_t j = 0; j < s.fields.size(); ++j) {
      if (s.fields[j].name == wf.name) {
        match = static_cast<int32_t>(j);
        break;
      }
    }
    if (match >= 0) {
      if (!fits(wf.type, s.fields[static_cast<size_t>(match)].type)) {
        // Takes back the entries added so far, so a failed plan leaves nothing behind.
        field_plans_.resize(plan.first);
        return Fail(Errorf("type mismatch for field {}.{}", s.name, wf.name));
      }
      any = true;
    }
    field_plans_.push_back(FieldPlan{wf.type, match});
  }
  if (top_level && !any && plan.count > 0 && !s.fields.empty()) {
    field_plans_.resize(plan.first);
    return Fail(Errorf("type mismatch: no fields matched for {}", s.name));
  }
  plans_.push_back(CachedPlan{wire_id, local, any, plan});
  return plan;
}

Error Decoder::fieldOutOfRange() { return Error::New("field number out of range"); }

// Passes over one value in r_ by following its stream type. It has to consume exactly that value,
// as whatever comes next is read from where it stops.
Error Decoder::Skip(int32_t wire_type, int depth) {
  if (depth > kMaxSkipDepth) return Error::New("values nested too deeply");
  uint64_t x = 0;
  std::span<const uint8_t> s;
  switch (wire_type) {
    case kBoolType:
    case kIntType:
    case kUintType:
    case kFloatType: return r_.Uint(x);
    case kBytesType:
    case kStringType: return r_.ByteString(s);
    case kComplexType:
      // A complex number is sent as two numbers in a row.
      if (Error err = r_.Uint(x)) return err;
      return r_.Uint(x);
    default: break;
  }
  const WireType* w = Lookup(wire_type);
  if (w == nullptr) return Errorf("unknown type {}", wire_type);
  switch (w->kind) {
    case WireType::Kind::kArray: {
      uint64_t n = 0;
      if (Error err = r_.Count(n)) return err;
      // The count is sent even though the description fixes it, and the two have to agree.
      if (n != static_cast<uint64_t>(w->len)) return Errorf("array of {} elements, want {}", n, w->len);
      int32_t elem = w->elem;
      for (uint64_t i = 0; i < n; ++i) {
        if (Error err = Skip(elem, depth + 1)) return err;
      }
      return {};
    }
    case WireType::Kind::kList: {
      uint64_t n = 0;
      if (Error err = r_.Count(n)) return err;
      int32_t elem = w->elem;
      for (uint64_t i = 0; i < n; ++i) {
        if (Error err = Skip(elem, depth + 1)) return err;
      }
      return {};
    }
    case WireType::Kind::kStruct: {
      uint32_t first = w->first_field;
      int64_t count = w->num_fields;
      int64_t last = -1;
      for (;;) {
        uint64_t delta = 0;
        if (Error err = r_.Uint(delta)) return err;
        if (delta == 0) return {};
        // Checked before the index into fields_ below, so last stays inside this structure's own
        // range.
        if (delta > static_cast<uint64_t>(count - 1 - last)) return Errorf("field number out of range");
        last += static_cast<int64_t>(delta);
        if (Error err = Skip(fields_[first + static_cast<size_t>(last)].type, depth + 1)) return err;
      }
    }
    case WireType::Kind::kCustom:
    // Custom values carry their own length, so they can be passed over without knowing their
    // contents.
    case WireType::Kind::kOtherCustom: return r_.ByteString(s);
  }
  return {};
}

}  // namespace orvane::types

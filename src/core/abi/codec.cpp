#include "core/abi/codec.hpp"

#include <string>

namespace orvane::abi {

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kWord = 32;

// The types of a tuple's encoding: a tuple's members, or one element type repeated.
struct TypeList {
  const Type* first;
  size_t count;
  bool repeated;
  const Type& operator[](size_t i) const { return repeated ? *first : first[i]; }
};

TypeList Members(const Type& t) { return {t.components.data(), t.components.size(), false}; }
TypeList Elements(const Type& t, size_t n) { return {&t.element(), n, true}; }

// Checked: every type's head is at most kMaxStaticSize and counts are bounded by the data.
uint64_t HeadSize(const TypeList& types) {
  if (types.repeated) return types.count * types.first->HeadSize();
  uint64_t sum = 0;
  for (size_t i = 0; i < types.count; ++i) sum += types[i].HeadSize();
  return sum;
}

// Appends n as one word, two's complement when negative.
void PutInteger(Bytes& out, const BigInt& n) {
  size_t at = out.size();
  out.resize(at + kWord, 0);
  BigInt word = n.Sign() < 0 ? n + BigInt(1).ShiftLeft(256) : n;
  word.FillMagnitudeBytes(std::span(out).subspan(at, kWord));
}

void PutPadded(Bytes& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.resize(out.size() + (kWord - bytes.size() % kWord) % kWord, 0);
}

void Put(Bytes& out, const Type& t, const Value& v);

// Heads in order, then the tails of the dynamic values; offsets count from the tuple's start.
void PutTuple(Bytes& out, TypeList types, std::span<const Value> values) {
  uint64_t head_size = HeadSize(types);
  Bytes heads, tails;
  for (size_t i = 0; i < types.count; ++i) {
    if (types[i].IsDynamic()) {
      PutInteger(heads, BigInt(static_cast<uint64_t>(head_size + tails.size())));
      Put(tails, types[i], values[i]);
    } else {
      Put(heads, types[i], values[i]);
    }
  }
  out.insert(out.end(), heads.begin(), heads.end());
  out.insert(out.end(), tails.begin(), tails.end());
}

void Put(Bytes& out, const Type& t, const Value& v) {
  switch (t.kind) {
    case Kind::kUint:
    case Kind::kInt: PutInteger(out, v.integer); return;
    case Kind::kAddress:
      out.resize(out.size() + kWord - 20, 0);
      out.insert(out.end(), v.address.bytes.begin(), v.address.bytes.end());
      return;
    case Kind::kBool: PutInteger(out, BigInt(v.boolean ? 1 : 0)); return;
    case Kind::kFixedBytes: PutPadded(out, v.bytes); return;
    case Kind::kBytes:
    case Kind::kString:
      PutInteger(out, BigInt(static_cast<uint64_t>(v.bytes.size())));
      PutPadded(out, v.bytes);
      return;
    case Kind::kArray:
      PutInteger(out, BigInt(static_cast<uint64_t>(v.items.size())));
      PutTuple(out, Elements(t, v.items.size()), v.items);
      return;
    case Kind::kFixedArray: PutTuple(out, Elements(t, t.size), v.items); return;
    case Kind::kTuple: PutTuple(out, Members(t), v.items); return;
  }
}

// Reads one tuple encoding after another from the same data, keeping the tally of bytes that
// the decoded values account for.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> data) : data_(data) {}

  // The values of the tuple whose encoding starts at byte base. charge: whether its head is
  // a part of the data of its own (a top-level or tail encoding) rather than a part of an
  // enclosing head that was charged already.
  Result<std::vector<Value>> Tuple(TypeList types, size_t base, bool charge) {
    uint64_t head_size = HeadSize(types);
    if (head_size > data_.size() - base) {
      return Fail(Errorf("data too short: the values at byte {} take {} bytes, {} remain", base,
                         head_size, data_.size() - base));
    }
    if (charge) {
      if (auto err = Charge(head_size)) return Fail(err);
    }
    std::vector<Value> values;
    values.reserve(types.count);
    size_t pos = base;
    for (size_t i = 0; i < types.count; ++i) {
      const Type& t = types[i];
      Result<Value> v;
      if (t.IsDynamic()) {
        auto offset = ReadSize(pos, "offset");
        if (!offset) return Fail(offset.error());
        if (*offset > data_.size() - base) {
          return Fail(
              Errorf("data too short: the offset {} at byte {} points past its end", *offset, pos));
        }
        v = Dynamic(t, base + *offset);
      } else {
        v = Static(t, pos);
      }
      if (!v) return Fail(v.error());
      values.push_back(std::move(*v));
      pos += t.HeadSize();
    }
    return values;
  }

 private:
  // Canonical data holds every value's words once; data that makes its words serve several
  // values is refused before it can make the values outgrow it.
  Error Charge(uint64_t bytes) {
    charged_ += bytes;
    if (charged_ > data_.size()) {
      return Errorf("overlapping offsets: the values would take more than the {} bytes of data",
                    data_.size());
    }
    return {};
  }

  std::span<const uint8_t> Word(size_t pos) const { return data_.subspan(pos, kWord); }

  // A length or an offset: a word that must fit in 64 bits.
  Result<uint64_t> ReadSize(size_t pos, std::string_view what) const {
    if (kWord > data_.size() - pos) {
      return Fail(Errorf("data too short: no room for the {} at byte {}", what, pos));
    }
    auto w = Word(pos);
    for (size_t i = 0; i < kWord - 8; ++i) {
      if (w[i] != 0) return Fail(Errorf("the {} at byte {} is too large", what, pos));
    }
    uint64_t n = 0;
    for (size_t i = kWord - 8; i < kWord; ++i) n = n << 8 | w[i];
    return n;
  }

  // A value that lies whole in a head already checked to fit in the data.
  Result<Value> Static(const Type& t, size_t pos) {
    auto w = Word(pos);
    auto invalid = [&](std::string_view why) {
      return Fail(Errorf("invalid {} at byte {}: {}", t.Text(), pos, why));
    };
    switch (t.kind) {
      case Kind::kUint:
      case Kind::kInt: {
        BigInt n = t.kind == Kind::kUint ? BigInt::FromBytes(w) : BigInt::FromTwosComplement(w);
        if (!InRange(t, n)) return invalid("out of range");
        return t.kind == Kind::kUint ? Value::Uint(std::move(n)) : Value::Int(std::move(n));
      }
      case Kind::kAddress: {
        for (size_t i = 0; i < kWord - 20; ++i) {
          if (w[i] != 0) return invalid("the high bytes are not zero");
        }
        return Value::Addr(types::BytesToAddress(w.subspan(kWord - 20)));
      }
      case Kind::kBool: {
        for (size_t i = 0; i < kWord - 1; ++i) {
          if (w[i] != 0) return invalid("not 0 or 1");
        }
        if (w[kWord - 1] > 1) return invalid("not 0 or 1");
        return Value::Bool(w[kWord - 1] == 1);
      }
      case Kind::kFixedBytes: {
        for (size_t i = t.size; i < kWord; ++i) {
          if (w[i] != 0) return invalid("the padding is not zero");
        }
        return Value::FixedBytes(Bytes(w.begin(), w.begin() + static_cast<ptrdiff_t>(t.size)));
      }
      case Kind::kFixedArray:
      case Kind::kTuple: return Sequence(t, pos, false);
      default: return invalid("not a static type");
    }
  }

  // A value whose encoding starts at byte pos, reached by an offset.
  Result<Value> Dynamic(const Type& t, size_t pos) {
    switch (t.kind) {
      case Kind::kBytes:
      case Kind::kString: {
        auto len = ReadSize(pos, "length");
        if (!len) return Fail(len.error());
        size_t start = pos + kWord;
        if (*len > data_.size() - start) {
          return Fail(
              Errorf("data too short: the length {} at byte {} points past its end", *len, pos));
        }
        if (auto err = Charge(kWord + *len)) return Fail(err);
        Bytes bytes(data_.begin() + static_cast<ptrdiff_t>(start),
                    data_.begin() + static_cast<ptrdiff_t>(start + *len));
        return t.kind == Kind::kBytes ? Value::Bytes(std::move(bytes))
                                      : Value::String(std::string(bytes.begin(), bytes.end()));
      }
      case Kind::kArray: {
        auto n = ReadSize(pos, "length");
        if (!n) return Fail(n.error());
        size_t start = pos + kWord;
        // Checked before the elements are counted into a head size or allocated.
        if (*n > (data_.size() - start) / t.element().HeadSize()) {
          return Fail(
              Errorf("data too short: the length {} at byte {} points past its end", *n, pos));
        }
        if (auto err = Charge(kWord)) return Fail(err);
        auto items = Tuple(Elements(t, *n), start, true);
        if (!items) return Fail(items.error());
        return Value::Array(std::move(*items));
      }
      case Kind::kFixedArray:
      case Kind::kTuple: return Sequence(t, pos, true);
      default: return Fail(Errorf("invalid {}: not a dynamic type", t.Text()));
    }
  }

  // A fixed array or a tuple whose encoding starts at pos.
  Result<Value> Sequence(const Type& t, size_t pos, bool charge) {
    bool tuple = t.kind == Kind::kTuple;
    auto items = Tuple(tuple ? Members(t) : Elements(t, t.size), pos, charge);
    if (!items) return Fail(items.error());
    return tuple ? Value::Tuple(std::move(*items)) : Value::FixedArray(std::move(*items));
  }

  std::span<const uint8_t> data_;
  uint64_t charged_ = 0;
};

}  // namespace

Result<std::vector<uint8_t>> Encode(std::span<const Type> types, std::span<const Value> values) {
  if (values.size() != types.size()) {
    return Fail(Errorf("want {} values, got {}", types.size(), values.size()));
  }
  for (size_t i = 0; i < types.size(); ++i) {
    Error err = CheckType(types[i]);
    if (!err) err = CheckValue(types[i], values[i]);
    if (err) return Fail(Wrapf(err, "value {} ({})", i + 1, types[i].Text()));
  }
  Bytes out;
  PutTuple(out, {types.data(), types.size(), false}, values);
  return out;
}

Result<std::vector<Value>> Decode(std::span<const Type> types, std::span<const uint8_t> data) {
  for (const Type& t : types) {
    if (auto err = CheckType(t)) return Fail(err);
  }
  return Decoder(data).Tuple({types.data(), types.size(), false}, 0, true);
}

}  // namespace orvane::abi

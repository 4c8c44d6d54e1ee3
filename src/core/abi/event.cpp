/*
 * Pairs a log's words with an event's inputs. The overload taking an Abi finds the event by the
 * first topic and passes all topics on to the overload taking an Event, which checks and drops
 * that topic, settles which inputs are indexed and makes sure their number equals the topics left.
 * DecodeFields relies on that count, as it indexes the topics without a check. FormatLog turns the
 * result into one line.
 */
#include "core/abi/event.hpp"

#include <algorithm>

#include "core/abi/codec.hpp"

namespace orvane::abi {

namespace {

// True for the kinds that a topic holds whole in its one word. A fixed array or tuple gives false
// even when its encoding is static, because its topic is a hash.
bool IsValueType(const Type& t) {
  switch (t.kind) {
    case Kind::kUint:
    case Kind::kInt:
    case Kind::kAddress:
    case Kind::kBool:
    case Kind::kFixedBytes: return true;
    default: return false;
  }
}

// The decoding with the indexed flags as given in inputs.
Result<std::vector<LogField>> DecodeFields(const std::vector<Param>& inputs,
                                           std::span<const types::Hash> topics,
                                           std::span<const uint8_t> data) {
  std::vector<Type> data_types;
  for (const Param& p : inputs) {
    if (!p.indexed) data_types.push_back(p.type);
  }
  auto data_values = Decode(data_types, data);
  if (!data_values) return Fail(Wrap(data_values.error(), "data"));
  std::vector<LogField> fields;
  // Two cursors, because indexed and plain inputs may alternate: for (indexed, plain, indexed) the
  // fields take topic 0, data value 0 and topic 1.
  size_t next_topic = 0, next_value = 0;
  for (const Param& p : inputs) {
    LogField f{p, {}, false};
    if (!p.indexed) {
      f.value = std::move((*data_values)[next_value++]);
    } else if (IsValueType(p.type)) {
      const types::Hash& topic = topics[next_topic++];
      // A topic is one 32-byte word, just like the encoding of a single value of such a type, so
      // Decode applies its range checks here too: a uint8 topic holding 300 fails.
      auto v = Decode(std::span(&p.type, 1), topic.bytes);
      if (!v) return Fail(Wrapf(v.error(), "topic {}", topic.Hex()));
      f.value = std::move(v->front());
    } else {
      f.value = Value::FixedBytes(topics[next_topic++].Bytes());
      f.hashed = true;
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

}  // namespace

Result<DecodedLog> DecodeLog(const Event& e, std::span<const types::Hash> topics,
                             std::span<const uint8_t> data) {
  std::string signature = e.Signature();
  if (!e.anonymous) {
    if (topics.empty() || topics.front() != e.Topic()) {
      return Fail(Errorf("the log is not a {} event", signature));
    }
    topics = topics.subspan(1);
  }
  std::vector<Param> inputs = e.inputs;
  if (!e.indexed_known) {
    if (topics.size() > inputs.size()) {
      return Fail(Errorf("the log has {} indexed values, more than the {} inputs of {}",
                         topics.size(), inputs.size(), signature));
    }
    // With 3 inputs and 2 topics left, the flags become true, true, false. They are set on the
    // copy, as e is const.
    for (size_t i = 0; i < inputs.size(); ++i) inputs[i].indexed = i < topics.size();
  }
  size_t indexed = static_cast<size_t>(
      std::count_if(inputs.begin(), inputs.end(), [](const Param& p) { return p.indexed; }));
  // Can fail only when the flags were known: the loop above marks exactly as many inputs as there
  // are topics.
  if (indexed != topics.size()) {
    return Fail(Errorf("the log has {} indexed values, {} has {} indexed inputs", topics.size(),
                       signature, indexed));
  }
  auto fields = DecodeFields(inputs, topics, data);
  if (!fields) {
    if (e.indexed_known) return Fail(Wrapf(fields.error(), "decode {}", signature));
    return Fail(Wrapf(fields.error(),
                      "decode {} with its first {} inputs indexed, as the topics tell (mark the "
                      "indexed inputs in the signature if others are)",
                      signature, indexed));
  }
  return DecodedLog{e.name, std::move(*fields)};
}

Result<DecodedLog> DecodeLog(const Abi& abi, std::span<const types::Hash> topics,
                             std::span<const uint8_t> data) {
  if (topics.empty()) return Fail(Error::New("the log has no topic to tell its event by"));
  const Event* e = abi.EventByTopic(topics.front());
  if (e == nullptr) {
    return Fail(Errorf("no event of the ABI has the topic {}", topics.front().Hex()));
  }
  return DecodeLog(*e, topics, data);
}

std::string FormatLog(const DecodedLog& log) {
  std::string out = log.name + '(';
  for (size_t i = 0; i < log.fields.size(); ++i) {
    const LogField& f = log.fields[i];
    if (i > 0) out += ", ";
    if (!f.param.name.empty()) out += f.param.name + ": ";
    out += FormatValue(f.value, true);
    if (f.hashed) out += " (hash)";
  }
  return out + ')';
}

}  // namespace orvane::abi

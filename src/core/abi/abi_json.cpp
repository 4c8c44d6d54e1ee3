/*
 * Reads a contract's JSON interface into typed entries and looks them up again. Text is checked
 * for nesting depth before it is parsed, then each array element is sorted by its type into the
 * constructor slot or one of three lists, with parameter types built recursively through tuple
 * components. The first bad entry fails the whole read, and its error gains the component,
 * parameter and entry positions on the way out. Lookups return pointers into the Abi's own lists,
 * so they hold only while that Abi lives and its lists stay unchanged.
 */
#include "core/abi/abi_json.hpp"

#include "core/common/json_depth.hpp"

namespace orvane::abi {

namespace {

using nlohmann::json;

// Points into the caller's document, so the result must not outlive it. Null means the key is
// absent; a JSON null still counts as a member.
const json* Member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Result<std::string> StringMember(const json& object, const char* key, bool required) {
  const json* v = Member(object, key);
  // A missing key and a JSON null count the same: an error if required, otherwise an empty string.
  // An empty string that is present passes even when required.
  if (v == nullptr || v->is_null()) {
    if (required) return Fail(Errorf("no \"{}\"", key));
    return std::string();
  }
  if (!v->is_string()) return Fail(Errorf("\"{}\" is not a string", key));
  return v->get<std::string>();
}

Result<Type> ParamType(const json& param, size_t depth);

// "tuple", "tuple[]", "tuple[2][]": the members come from "components", the suffixes from the
// type text. The members' canonical text stands in for "tuple", so one parser reads both.
Result<Type> TupleType(const json& param, std::string_view type_text, size_t depth) {
  const json* components = Member(param, "components");
  if (components == nullptr || !components->is_array()) {
    return Fail(Error::New("a tuple without \"components\""));
  }
  std::vector<Param> members;
  for (size_t i = 0; i < components->size(); ++i) {
    auto member = ParamType((*components)[i], depth + 1);
    if (!member) return Fail(Wrapf(member.error(), "component {}", i + 1));
    members.push_back(Param{std::move(*member), "", false});
  }
  // Drops the five letters of "tuple" and keeps the suffix: "tuple[2][]" with address and uint256
  // members becomes "(address,uint256)[2][]". The caller has checked the prefix, so the cut stays
  // within the text.
  return ParseType(ListText(members) + std::string(type_text.substr(5)));
}

Result<Type> ParamType(const json& param, size_t depth) {
  // Bounds the recursion through nested components; a top-level parameter starts at depth 0.
  if (depth > kMaxTypeDepth) return Fail(Errorf("type nests deeper than {} levels", kMaxTypeDepth));
  if (!param.is_object()) return Fail(Error::New("not an object"));
  auto text = StringMember(param, "type", true);
  if (!text) return Fail(text.error());
  if (*text == "tuple" || text->starts_with("tuple[")) return TupleType(param, *text, depth);
  return ParseType(*text);
}

Result<Param> ReadParam(const json& item, bool event) {
  auto type = ParamType(item, 0);
  if (!type) return Fail(type.error());
  auto name = StringMember(item, "name", false);
  if (!name) return Fail(name.error());
  Param p{std::move(*type), std::move(*name), false};
  const json* indexed = Member(item, "indexed");
  // The flag is read for event inputs alone; in other entries it is ignored, whatever its JSON
  // type.
  if (event && indexed != nullptr) {
    if (!indexed->is_boolean()) return Fail(Error::New("\"indexed\" is not a bool"));
    p.indexed = indexed->get<bool>();
  }
  return p;
}

Result<std::vector<Param>> Params(const json& entry, const char* key, bool event) {
  std::vector<Param> params;
  const json* list = Member(entry, key);
  if (list == nullptr || list->is_null()) return params;
  if (!list->is_array()) return Fail(Errorf("\"{}\" is not an array", key));
  std::string_view what = std::string_view(key) == "inputs" ? "input" : "output";
  for (size_t i = 0; i < list->size(); ++i) {
    auto p = ReadParam((*list)[i], event);
    if (!p) return Fail(Wrapf(p.error(), "{} {}", what, i + 1));
    params.push_back(std::move(*p));
  }
  return params;
}

Error AddEntry(Abi& abi, const json& entry) {
  if (!entry.is_object()) return Error::New("not an object");
  auto kind = StringMember(entry, "type", false);
  if (!kind) return kind.error();
  if (kind->empty()) *kind = "function";
  // Leaves before the parameters are read, so nothing else in such an entry is checked. An empty
  // Error means success throughout this function.
  if (*kind == "fallback" || *kind == "receive") return {};
  auto inputs = Params(entry, "inputs", *kind == "event");
  if (!inputs) return inputs.error();
  if (*kind == "constructor") {
    if (abi.constructor) return Error::New("a second constructor");
    auto mutability = StringMember(entry, "stateMutability", false);
    if (!mutability) return mutability.error();
    const json* payable = Member(entry, "payable");
    // Payable comes from "stateMutability" or from a boolean "payable" member. The is_boolean test
    // has to come first, as get<bool> throws on another JSON type.
    abi.constructor =
        Constructor{std::move(*inputs),
                    *mutability == "payable" ||
                        (payable != nullptr && payable->is_boolean() && payable->get<bool>())};
    return {};
  }
  auto name = StringMember(entry, "name", true);
  if (!name) return name.error();
  if (*kind == "function") {
    auto outputs = Params(entry, "outputs", false);
    if (!outputs) return outputs.error();
    auto mutability = StringMember(entry, "stateMutability", false);
    if (!mutability) return mutability.error();
    abi.functions.push_back(Function{std::move(*name), std::move(*inputs), std::move(*outputs),
                                     true, std::move(*mutability)});
    return {};
  }
  if (*kind == "event") {
    const json* anonymous = Member(entry, "anonymous");
    bool anon = anonymous != nullptr && anonymous->is_boolean() && anonymous->get<bool>();
    abi.events.push_back(Event{std::move(*name), std::move(*inputs), anon, true});
    return {};
  }
  if (*kind == "error") {
    abi.errors.push_back(CustomError{std::move(*name), std::move(*inputs)});
    return {};
  }
  return Errorf("unknown entry type \"{}\"", *kind);
}

// Finds by name, or by signature when the text has a parenthesis.
template <class T>
Result<const T*> Find(const std::vector<T>& entries, std::string_view key, std::string_view what) {
  // A signature is compared as exact text, so it must be spelled as Signature() writes it. All
  // matches are collected rather than the first, since the error for an overloaded name lists each
  // candidate.
  bool by_signature = key.find('(') != std::string_view::npos;
  std::vector<const T*> found;
  for (const T& e : entries) {
    if (by_signature ? e.Signature() == key : e.name == key) found.push_back(&e);
  }
  if (found.size() == 1) return found.front();
  if (found.empty()) return Fail(Errorf("no {} \"{}\"", what, key));
  std::string list;
  for (const T* e : found) list += (list.empty() ? "" : ", ") + e->Signature();
  return Fail(Errorf("{} \"{}\" is overloaded: {}; give the signature", what, key, list));
}

}  // namespace

Result<const Function*> Abi::FindFunction(std::string_view name_or_signature) const {
  return Find(functions, name_or_signature, "function");
}

Result<const Event*> Abi::FindEvent(std::string_view name_or_signature) const {
  return Find(events, name_or_signature, "event");
}

const Event* Abi::EventByTopic(const types::Hash& topic) const {
  for (const Event& e : events) {
    // Anonymous events don't log their signature hash as a topic, so a match with one would be
    // accidental.
    if (!e.anonymous && e.Topic() == topic) return &e;
  }
  return nullptr;
}

const CustomError* Abi::ErrorBySelector(const Selector& selector) const {
  for (const CustomError& e : errors) {
    if (e.selector() == selector) return &e;
  }
  return nullptr;
}

Result<Abi> ParseAbi(const nlohmann::json& entries) {
  if (!entries.is_array()) return Fail(Error::New("abi: not a JSON array"));
  Abi abi;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (auto err = AddEntry(abi, entries[i])) {
      // The name is looked up only on failure; an element that isn't an object, or whose name
      // isn't a string, is reported by position alone, counting from 1.
      const json* name = entries[i].is_object() ? Member(entries[i], "name") : nullptr;
      if (name != nullptr && name->is_string()) {
        return Fail(Wrapf(err, "abi entry {} (\"{}\")", i + 1, name->get<std::string>()));
      }
      return Fail(Wrapf(err, "abi entry {}", i + 1));
    }
  }
  return abi;
}

Result<Abi> ParseAbiText(std::string_view text) {
  // One tuple level takes two JSON levels, the "components" array and the object inside it; the 8
  // leaves room for the enclosing array, entry and parameter list. The check precedes the parse so
  // that deep text is refused before a tree is built.
  if (!JsonDepthWithin(text, 2 * kMaxTypeDepth + 8)) {
    return Fail(Error::New("abi: nested too deeply"));
  }
  auto entries = json::parse(text, nullptr, false);
  if (entries.is_discarded()) return Fail(Error::New("abi: invalid JSON"));
  return ParseAbi(entries);
}

}  // namespace orvane::abi

#include "plugins/published/preferences_store.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <filesystem>
#include <system_error>

#include "base/console.h"
#include "plugins/published/store_file.h"

namespace lumora::plugins::published {

using deskhost::Error;
using deskhost::Ok;
using deskhost::Result;
using deskhost::Status;
using deskhost::plugin::CodecList;
using deskhost::plugin::CodecMap;
using deskhost::plugin::CodecValue;
namespace fs = std::filesystem;

namespace {

bool isStringList(const CodecValue& v) {
  const auto* list = v.GetIf<CodecList>();
  if (list == nullptr) return false;
  for (const auto& item : *list)
    if (!item.Is<std::string>()) return false;
  return true;
}

// The kinds the store keeps; integers are widened to 64 bits.
Result<CodecValue> normalise(CodecValue v) {
  if (const auto* i = v.GetIf<int32_t>()) return CodecValue(int64_t{*i});
  if (v.Is<bool>() || v.Is<int64_t>() || v.Is<double>() || v.Is<std::string>() || isStringList(v))
    return v;
  return Error(std::string("unsupported preference value of kind ") + KindName(v.kind()));
}

Result<CodecValue> fromJson(const rapidjson::Value& j) {
  if (j.IsBool()) return CodecValue(j.GetBool());
  if (j.IsInt64()) return CodecValue(int64_t{j.GetInt64()});
  if (j.IsDouble()) return CodecValue(j.GetDouble());
  if (j.IsString()) return CodecValue(std::string(j.GetString(), j.GetStringLength()));
  if (j.IsArray()) {
    CodecList list;
    for (const auto& item : j.GetArray()) {
      if (!item.IsString()) return Error("a list holds a value that is not text");
      list.emplace_back(std::string(item.GetString(), item.GetStringLength()));
    }
    return CodecValue(std::move(list));
  }
  return Error("unsupported JSON value");
}

// Non-finite doubles are written as NaN, Infinity and -Infinity, which the
// reader below takes back; text that is not UTF-8 makes the writer fail, so
// the reader refuses it too (a file holding it could never be rewritten).
using Writer =
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                      rapidjson::CrtAllocator,
                      rapidjson::kWriteValidateEncodingFlag | rapidjson::kWriteNanAndInfFlag>;
// Iterative: a file nested deep enough would exhaust the stack of a
// recursive parse.
constexpr unsigned kParseFlags =
    rapidjson::kParseNanAndInfFlag | rapidjson::kParseValidateEncodingFlag |
    rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag;

// False when the writer refused a part of the value.
bool toJson(Writer& w, const CodecValue& v) {
  if (const auto* b = v.GetIf<bool>()) return w.Bool(*b);
  if (const auto* i = v.GetIf<int64_t>()) return w.Int64(*i);
  if (const auto* d = v.GetIf<double>()) return w.Double(*d);
  if (const auto* s = v.GetIf<std::string>())
    return w.String(s->data(), static_cast<rapidjson::SizeType>(s->size()));
  if (const auto* list = v.GetIf<CodecList>()) {
    if (!w.StartArray()) return false;
    for (const auto& item : *list)
      if (!toJson(w, item)) return false;
    return w.EndArray();
  }
  return false;
}

// The file's text for `values`; an error names the first key the writer
// refused, so nothing partial is ever written.
Result<std::string> serialise(const CodecMap& values) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  if (!w.StartObject()) return Error("cannot start the JSON object");
  for (const auto& [key, value] : values) {
    const auto& k = key.Get<std::string>();
    if (!w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())) || !toJson(w, value))
      return Error("key " + k + ": cannot be written as JSON (text that is not UTF-8?)");
  }
  if (!w.EndObject() || !w.IsComplete()) return Error("cannot end the JSON object");
  return std::string(buffer.GetString(), buffer.GetSize());
}

Result<CodecMap> parse(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse<kParseFlags>(text.data(), text.size());
  if (doc.HasParseError()) return Error("not JSON");
  if (!doc.IsObject()) return Error("not a JSON object");
  CodecMap values;
  for (const auto& m : doc.GetObject()) {
    std::string key(m.name.GetString(), m.name.GetStringLength());
    DESKHOST_ASSIGN_OR_WRAP(CodecValue v, fromJson(m.value), "key " + key);
    values[CodecValue(std::move(key))] = std::move(v);
  }
  // The parser lets an escaped half of a surrogate pair through as bytes the
  // writer refuses; checking with the writer itself keeps the two in step.
  DESKHOST_TRY(serialise(values));
  return values;
}

// A free name for the corrupt file: the plain one, else with a number.
std::string corruptPath(const std::string& folder) {
  const fs::path base = fs::path(folder) / PreferencesStore::kCorruptName;
  std::error_code ec;
  if (!fs::exists(base, ec)) return base.string();
  for (int n = 1;; ++n) {
    fs::path candidate = base;
    candidate += "." + std::to_string(n);
    if (!fs::exists(candidate, ec)) return candidate.string();
  }
}

}  // namespace

PreferencesStore::PreferencesStore(std::string folder)
    : folder_(std::move(folder)),
      path_((fs::path(folder_) / kFileName).string()),
      lock_path_((fs::path(folder_) / kLockName).string()) {}

Status PreferencesStore::Open() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return Error("mkdir " + folder_ + ": " + ec.message());
  if (!fs::is_directory(folder_, ec)) return Error("mkdir " + folder_ + ": not a folder");
  DESKHOST_ASSIGN_OR_RETURN(FileLock file_lock, FileLock::Acquire(lock_path_));
  DESKHOST_ASSIGN_OR_RETURN(values_, readLocked());
  return Ok();
}

Result<CodecMap> PreferencesStore::readLocked() {
  DESKHOST_ASSIGN_OR_RETURN(std::optional<std::string> text, ReadFileIfPresent(path_));
  if (!text.has_value()) return CodecMap{};
  Result<CodecMap> values = parse(*text);
  if (values.ok()) return values;
  // Kept for a person to look at; the application goes on with what it had.
  const std::string aside = corruptPath(folder_);
  std::error_code ec;
  fs::rename(path_, aside, ec);
  if (ec) return Error("move aside " + path_ + ": " + ec.message());
  deskhost::PrintLine("preferences: " + path_ + " is unreadable (" + values.error().Text() +
                      "); kept as " + aside + ", starting with an empty store");
  return values_;
}

Status PreferencesStore::apply(const std::function<bool(CodecMap&)>& change) {
  std::lock_guard lock(mutex_);
  DESKHOST_ASSIGN_OR_RETURN(FileLock file_lock, FileLock::Acquire(lock_path_));
  DESKHOST_ASSIGN_OR_RETURN(CodecMap values, readLocked());
  if (change(values)) {
    DESKHOST_ASSIGN_OR_RETURN(std::string text, serialise(values));
    DESKHOST_TRY(ReplaceFileDurably(path_, text));
  }
  // Memory follows the file only once the file holds it, and picks up
  // what other hosts wrote meanwhile.
  values_ = std::move(values);
  return Ok();
}

CodecValue PreferencesStore::GetAll(const std::string& prefix) {
  std::lock_guard lock(mutex_);
  CodecMap out;
  for (const auto& [key, value] : values_)
    if (key.Get<std::string>().starts_with(prefix)) out[key] = value;
  return CodecValue(std::move(out));
}

Status PreferencesStore::Set(const std::string& key, CodecValue value) {
  DESKHOST_ASSIGN_OR_RETURN(CodecValue v, normalise(std::move(value)));
  return apply([&](CodecMap& values) {
    values[CodecValue(key)] = v;
    return true;
  });
}

Result<bool> PreferencesStore::Remove(const std::string& key) {
  bool removed = false;
  DESKHOST_TRY(apply([&](CodecMap& values) {
    removed = values.erase(CodecValue(key)) != 0;
    return removed;
  }));
  return removed;
}

Status PreferencesStore::Clear(const std::string& prefix) {
  return apply([&](CodecMap& values) {
    return std::erase_if(values, [&](const auto& entry) {
             return entry.first.template Get<std::string>().starts_with(prefix);
           }) != 0;
  });
}

}  // namespace lumora::plugins::published

#include "plugins/published/preferences_store.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/console.h"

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

template <class W>
void toJson(W& w, const CodecValue& v) {
  if (const auto* b = v.GetIf<bool>()) {
    w.Bool(*b);
  } else if (const auto* i = v.GetIf<int64_t>()) {
    w.Int64(*i);
  } else if (const auto* d = v.GetIf<double>()) {
    w.Double(*d);
  } else if (const auto* s = v.GetIf<std::string>()) {
    w.String(s->data(), static_cast<rapidjson::SizeType>(s->size()));
  } else if (const auto* list = v.GetIf<CodecList>()) {
    w.StartArray();
    for (const auto& item : *list) toJson(w, item);
    w.EndArray();
  }
}

Result<CodecMap> parse(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError()) return Error("not JSON");
  if (!doc.IsObject()) return Error("not a JSON object");
  CodecMap values;
  for (const auto& m : doc.GetObject()) {
    std::string key(m.name.GetString(), m.name.GetStringLength());
    DESKHOST_ASSIGN_OR_WRAP(CodecValue v, fromJson(m.value), "key " + key);
    values[CodecValue(std::move(key))] = std::move(v);
  }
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
    : folder_(std::move(folder)), path_((fs::path(folder_) / kFileName).string()) {}

Status PreferencesStore::Open() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return Error("mkdir " + folder_ + ": " + ec.message());
  if (!fs::is_directory(folder_, ec)) return Error("mkdir " + folder_ + ": not a folder");
  if (!fs::exists(path_, ec)) return Ok();

  std::ifstream in(path_, std::ios::binary);
  if (!in) return Error("open " + path_ + ": cannot read");
  std::stringstream text;
  text << in.rdbuf();
  // Closed before the file may be moved aside, which Windows refuses for an
  // open file.
  in.close();
  Result<CodecMap> values = parse(text.str());
  if (values.ok()) {
    values_ = std::move(*values);
    return Ok();
  }
  // Kept for a person to look at; the application gets a fresh store.
  const std::string aside = corruptPath(folder_);
  fs::rename(path_, aside, ec);
  if (ec) return Error("move aside " + path_ + ": " + ec.message());
  deskhost::PrintLine("preferences: " + path_ + " is unreadable (" + values.error().Text() +
                      "); kept as " + aside + ", starting with an empty store");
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
  std::lock_guard lock(mutex_);
  CodecMap before = values_;
  values_[CodecValue(key)] = std::move(v);
  Status s = writeLocked();
  if (!s.ok()) values_ = std::move(before);  // memory never runs ahead of the file
  return s;
}

Result<bool> PreferencesStore::Remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  CodecMap before = values_;
  if (values_.erase(CodecValue(key)) == 0) return false;
  Status s = writeLocked();
  if (!s.ok()) {
    values_ = std::move(before);
    return s.error();
  }
  return true;
}

Status PreferencesStore::Clear(const std::string& prefix) {
  std::lock_guard lock(mutex_);
  CodecMap before = values_;
  std::erase_if(values_, [&](const auto& entry) {
    return entry.first.template Get<std::string>().starts_with(prefix);
  });
  Status s = writeLocked();
  if (!s.ok()) values_ = std::move(before);
  return s;
}

Status PreferencesStore::writeLocked() {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  for (const auto& [key, value] : values_) {
    const auto& k = key.Get<std::string>();
    w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
    toJson(w, value);
  }
  w.EndObject();

  const std::string temp = path_ + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(buffer.GetString(), static_cast<std::streamsize>(buffer.GetSize()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return Error("write " + temp + ": failed");
    }
  }
  std::error_code ec;
  fs::rename(temp, path_, ec);
  if (ec) {
    fs::remove(temp, ec);
    return Error("replace " + path_ + ": " + ec.message());
  }
  return Ok();
}

}  // namespace lumora::plugins::published

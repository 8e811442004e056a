/*
 * Answers the application's method calls for six desktop plugins: databases, preferences, package
 * information, standard folders, URL opening and image choosing. InitPlugin makes a plugin's
 * channel and hands it to the virtual Register, which attaches one handler per method name.
 * Handlers hold shared pointers or copied values, not `this`, and translate the argument value
 * into a call on the object behind them. Failures go back as Status or Result errors, several with
 * a code the application can tell apart. The vendor folder is worked out during Register, so the
 * environment must be in place before InitPlugin.
 */
#include "plugins/published/published_plugins.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "flutter/plugin/standard_codec.h"
#include "plugins/published/file_url_policy.h"
#include "plugins/published/vendor_app_folder.h"

namespace lumora::plugins::published {

using deskhost::Error;
using deskhost::Ok;
using deskhost::Result;
using deskhost::Status;
using deskhost::plugin::CodecList;
using deskhost::plugin::CodecMap;
using deskhost::plugin::CodecValue;

namespace {

// Sent when a required argument is absent or of the wrong kind, so the caller can tell its own
// mistake from a failure of the store or the desktop.
constexpr const char* kBadArguments = "bad_arguments";

// Creates `folder` and its parents; an existing folder is fine.
Status makeFolder(const std::string& folder) {
  // The error_code overloads report failure through `ec` instead of throwing, so a failure leaves
  // as a Status.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error("mkdir " + folder + ": " + ec.message());
  // Checks the outcome too: a path held by something other than a folder is refused even if the
  // call above reported no error. A check that itself fails yields false and ends in the same
  // message.
  if (!std::filesystem::is_directory(folder, ec))
    return Error("mkdir " + folder + ": not a folder");
  return Ok();
}

// Copies the text out, so the result does not depend on the lifetime of `args`. An empty string
// counts as present and is returned as it is.
Result<std::string> textArg(const CodecValue& args, const char* key) {
  const CodecValue* v = args.Find(key);
  if (v == nullptr || !v->Is<std::string>())
    return Error::WithCode(kBadArguments, std::string("missing ") + key);
  return v->Get<std::string>();
}

// A folder created on demand, as the channel's answer.
Result<CodecValue> folderReply(const std::string& folder) {
  // A failure returns here, so the path is answered only once the folder exists.
  DESKHOST_TRY(makeFolder(folder));
  return CodecValue(folder);
}

// The keys of an "allowList" argument, or nullopt when there is none.
std::optional<std::set<std::string>> allowList(const CodecValue& args) {
  const CodecValue* v = args.Find("allowList");
  // No list and an empty list differ for the caller: nullopt lets all keys through, an empty set
  // lets none through.
  if (v == nullptr || !v->Is<CodecList>()) return std::nullopt;
  std::set<std::string> keys;
  // Items that are not text are skipped: a list of "flutter.a" and 3 gives a set holding just
  // "flutter.a".
  for (const auto& k : v->Get<CodecList>())
    if (k.Is<std::string>()) keys.insert(k.Get<std::string>());
  return keys;
}

}  // namespace

std::string UrlScheme(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  std::string scheme = url.substr(0, colon);
  // The cast matters: std::isalpha is undefined for a negative char, which a non-ASCII byte may
  // be.
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return "";
  for (char& c : scheme) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return "";
    // Lower case is written in place, so that callers can compare schemes exactly.
    c = static_cast<char>(std::tolower(u));
  }
  return scheme;
}

// A URL without a valid scheme yields "", which is not in the set, so it is refused as well. The
// set is built on the first call and only read afterwards, which lets several handlers use it at
// once.
bool UrlSchemeAllowed(const std::string& url) {
  static const std::set<std::string> allowed = {"http", "https", "mailto", "file"};
  return allowed.count(UrlScheme(url)) != 0;
}

Status ChannelPlugin::InitPlugin(deskhost::plugin::BinaryMessenger& messenger) {
  // The channel is kept in the member, so it outlives this call, and it must exist before Register
  // can attach handlers to it.
  channel_ = std::make_unique<deskhost::plugin::MethodChannel>(
      messenger, channelName_, deskhost::plugin::StandardMethodCodec::Shared());
  return Register(*channel_);
}

// The default attaches no methods, so a subclass without its own Register still initialises
// successfully.
Status ChannelPlugin::Register(deskhost::plugin::MethodChannel&) { return Ok(); }

// ---- database ---------------------------------------------------------------

DatabasePlugin::DatabasePlugin(std::string vendor, std::string application)
    : ChannelPlugin(kDatabaseChannel),
      vendor_(std::move(vendor)),
      application_(std::move(application)) {}

std::string DatabasePlugin::folder() const { return VendorAppFolder(vendor_, application_); }

Status DatabasePlugin::Register(deskhost::plugin::MethodChannel& channel) {
  // The folder is read now; the disk is left alone until the first open.
  databases_ = std::make_shared<SqliteDatabases>(folder());
  // Each handler holds its own reference, so the databases live until both the plugin and the
  // handlers have let go.
  auto dbs = databases_;
  // Asking for the path creates the folder, so the application can put a file there at once.
  channel.SetMethodCallHandler("getDatabasesPath",
                               [dbs](const CodecValue&) { return folderReply(dbs->folder()); });
  channel.SetMethodCallHandler("openDatabase", [dbs](const CodecValue& a) { return dbs->Open(a); });
  channel.SetMethodCallHandler("closeDatabase",
                               [dbs](const CodecValue& a) { return dbs->Close(a); });
  channel.SetMethodCallHandler("deleteDatabase",
                               [dbs](const CodecValue& a) { return dbs->Delete(a); });
  channel.SetMethodCallHandler("databaseExists",
                               [dbs](const CodecValue& a) { return dbs->Exists(a); });
  // The statement methods share one entry point and differ only in the name passed on; each
  // closure owns its copy of that name.
  for (const char* method : {"execute", "query", "insert", "update", "delete"}) {
    const std::string m = method;
    channel.SetMethodCallHandler(m, [dbs, m](const CodecValue& a) { return dbs->Run(m, a); });
  }
  channel.SetMethodCallHandler("batch", [dbs](const CodecValue& a) { return dbs->Batch(a); });
  return Ok();
}

// ---- preferences ------------------------------------------------------------

PreferencesPlugin::PreferencesPlugin(std::string vendor, std::string application)
    : ChannelPlugin(kPreferencesChannel),
      vendor_(std::move(vendor)),
      application_(std::move(application)) {}

std::string PreferencesPlugin::folder() const { return VendorAppFolder(vendor_, application_); }

Status PreferencesPlugin::Register(deskhost::plugin::MethodChannel& channel) {
  store_ = std::make_shared<PreferencesStore>(folder());
  // Open has to be the first call on the store, so it runs before any handler is attached. If it
  // fails, no method is registered and InitPlugin returns the error with this text in front.
  DESKHOST_TRY_WRAP(store_->Open(), "failed to open the preferences store");
  auto store = store_;

  // Selects by prefix, then narrows by the allow list. Listing and clearing with parameters share
  // it, so both pick keys by the same rule.
  auto filtered = [store](const CodecValue& args) -> Result<CodecValue> {
    const CodecValue* p = args.Find("prefix");
    // A missing or non-text prefix falls back to the package's own. An empty text is kept, and
    // matches all keys.
    const std::string prefix =
        p != nullptr && p->Is<std::string>() ? p->Get<std::string>() : kPreferencesPrefix;
    CodecValue all = store->GetAll(prefix);
    if (auto allowed = allowList(args)) {
      // Reading the key as text relies on the store holding text keys only.
      std::erase_if(all.Get<CodecMap>(), [&](const auto& entry) {
        return allowed->count(entry.first.template Get<std::string>()) == 0;
      });
    }
    return all;
  };
  channel.SetMethodCallHandler("getAll", [store](const CodecValue&) -> Result<CodecValue> {
    return store->GetAll(kPreferencesPrefix);
  });
  channel.SetMethodCallHandler("getAllWithParameters", filtered);

  // The setters differ only in the kind of value they accept.
  struct Setter {
    const char* method;
    // A plain function pointer is enough, because the checks below capture nothing.
    bool (*accepts)(const CodecValue&);
  };
  // Integers are accepted in both widths the codec may deliver. setDouble takes 2.0 but not an
  // integer 2, and the list check looks at the outer type only, leaving the items to Set.
  const Setter setters[] = {
      {"setBool", [](const CodecValue& v) { return v.Is<bool>(); }},
      {"setInt", [](const CodecValue& v) { return v.Is<int32_t>() || v.Is<int64_t>(); }},
      {"setDouble", [](const CodecValue& v) { return v.Is<double>(); }},
      {"setString", [](const CodecValue& v) { return v.Is<std::string>(); }},
      {"setStringList", [](const CodecValue& v) { return v.Is<CodecList>(); }},
  };
  for (const Setter& s : setters) {
    // Copied because `setters` ends with this function while the handlers live on.
    const std::string method = s.method;
    auto accepts = s.accepts;
    channel.SetMethodCallHandler(
        method, [store, method, accepts](const CodecValue& args) -> Result<CodecValue> {
          DESKHOST_ASSIGN_OR_RETURN(std::string key, textArg(args, "key"));
          const CodecValue* value = args.Find("value");
          if (value == nullptr || !accepts(*value))
            return Error::WithCode(kBadArguments, method + ": wrong kind of value for " + key);
          // A failed write returns here, so true means that the file already holds the change.
          DESKHOST_TRY(store->Set(key, *value));
          return CodecValue(true);
        });
  }
  channel.SetMethodCallHandler("remove", [store](const CodecValue& args) -> Result<CodecValue> {
    DESKHOST_ASSIGN_OR_RETURN(std::string key, textArg(args, "key"));
    // Errors from the store still reach the caller; only the answer to whether the key existed is
    // dropped.
    DESKHOST_ASSIGN_OR_RETURN(bool removed, store->Remove(key));
    (void)removed;  // removing a missing key is a success, as the package expects
    return CodecValue(true);
  });
  channel.SetMethodCallHandler("clear", [store](const CodecValue&) -> Result<CodecValue> {
    DESKHOST_TRY(store->Clear(kPreferencesPrefix));
    return CodecValue(true);
  });
  channel.SetMethodCallHandler(
      "clearWithParameters", [store, filtered](const CodecValue& args) -> Result<CodecValue> {
        DESKHOST_ASSIGN_OR_RETURN(CodecValue chosen, filtered(args));
        // Each key goes in a locked change of its own. If the third of five removals fails, the
        // first two stay removed and the caller gets the error.
        for (const auto& [key, value] : chosen.Get<CodecMap>()) {
          DESKHOST_ASSIGN_OR_RETURN(bool removed, store->Remove(key.Get<std::string>()));
          (void)removed;
        }
        return CodecValue(true);
      });
  return Ok();
}

// ---- package information ----------------------------------------------------

Status PackageInfoPlugin::Register(deskhost::plugin::MethodChannel& channel) {
  channel.SetMethodCallHandler("getAll", [](const CodecValue&) -> Result<CodecValue> {
    CodecMap info;
    // The values are macros, fixed when the program is built; both names come from the same one.
    info[CodecValue("appName")] = CodecValue(LUMORA_APP_NAME);
    info[CodecValue("packageName")] = CodecValue(LUMORA_APP_NAME);
    info[CodecValue("version")] = CodecValue(LUMORA_VERSION);
    info[CodecValue("buildNumber")] = CodecValue(LUMORA_BUILD_NUMBER);
    return CodecValue(std::move(info));
  });
  return Ok();
}

// ---- standard folders -------------------------------------------------------

PathProviderPlugin::PathProviderPlugin(std::string vendor, std::string application)
    : ChannelPlugin(kPathProviderChannel),
      vendor_(std::move(vendor)),
      application_(std::move(application)) {}

std::string PathProviderPlugin::folder() const { return VendorAppFolder(vendor_, application_); }

Status PathProviderPlugin::Register(deskhost::plugin::MethodChannel& channel) {
  // Fixed at registration, whereas the other folders are asked for again at each call.
  const std::string support = folder();
  channel.SetMethodCallHandler("getApplicationSupportDirectory",
                               [support](const CodecValue&) { return folderReply(support); });
  channel.SetMethodCallHandler(
      "getTemporaryDirectory",
      [](const CodecValue&) -> Result<CodecValue> { return CodecValue(TemporaryFolder()); });
  // The user's own folders are answered, not created: they belong to the user.
  channel.SetMethodCallHandler(
      "getApplicationDocumentsDirectory",
      [](const CodecValue&) -> Result<CodecValue> { return CodecValue(DocumentsFolder()); });
  channel.SetMethodCallHandler(
      "getDownloadsDirectory",
      [](const CodecValue&) -> Result<CodecValue> { return CodecValue(DownloadsFolder()); });
  return Ok();
}

// ---- URL opener -------------------------------------------------------------

Status UrlLauncherPlugin::Register(deskhost::plugin::MethodChannel& channel) {
  auto opener = opener_;
  channel.SetMethodCallHandler("canLaunch", [opener](const CodecValue& args) -> Result<CodecValue> {
    DESKHOST_ASSIGN_OR_RETURN(std::string url, textArg(args, "url"));
    // The order matters: the desktop is asked only about a URL that has passed both checks.
    return CodecValue(UrlSchemeAllowed(url) && !FileUrlRefusal(url).has_value() &&
                      opener->CanOpen(url));
  });
  channel.SetMethodCallHandler("launch", [opener](const CodecValue& args) -> Result<CodecValue> {
    DESKHOST_ASSIGN_OR_RETURN(std::string url, textArg(args, "url"));
    // The checks are repeated because the application may call launch without canLaunch first.
    if (!UrlSchemeAllowed(url))
      return Error::WithCode(kUrlRefusedCode, "URL scheme not allowed: " + url);
    if (std::optional<std::string> why = FileUrlRefusal(url))
      return Error::WithCode(kUrlRefusedCode, *why + ": " + url);
    // A failure from here on gets a different code, so the caller can tell a refused URL from a
    // desktop that could not open it.
    Status s = opener->Open(url);
    if (!s.ok()) return Error::WithCode(kLaunchFailedCode, s.error().Text());
    return CodecValue(true);
  });
  return Ok();
}

// ---- image picker -----------------------------------------------------------

Status ImagePickerPlugin::Register(deskhost::plugin::MethodChannel& channel) {
  auto chooser = chooser_;
  channel.SetMethodCallHandler(
      "pickImage", [chooser](const CodecValue& args) -> Result<CodecValue> {
        const CodecValue* source = args.Find("source");
        // The gallery is the default, and only the camera value is turned away: a source of 7, or
        // a text, also opens the file chooser.
        int64_t from = kImageSourceGallery;
        if (source != nullptr && source->Is<int32_t>()) from = source->Get<int32_t>();
        if (source != nullptr && source->Is<int64_t>()) from = source->Get<int64_t>();
        if (from == kImageSourceCamera)
          return Error::WithCode(kNoCameraCode, "no camera on this desktop");
        // The handler's own task waits here; the host's loop runs on.
        Result<std::optional<std::string>> chosen = chooser->ChooseImage(kPickImageTitle);
        if (!chosen.ok()) return Error::WithCode(kPickerFailedCode, chosen.error().Text());
        // Cancelling is a normal outcome and is answered with null, not with an error.
        if (!chosen->has_value()) return CodecValue();
        return CodecValue(**chosen);
      });
  return Ok();
}

}  // namespace lumora::plugins::published

// The factory registry: built-in table, run-time registration, lookups and
// concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chatcore/model/builtin_contents.h"
#include "chatcore/model/content_registry.h"
#include "chatcore/model/testing/recording_platform.h"
#include "chatcore/model/user_define_content.h"

namespace VeskIM {
namespace {

// The defaulted comparison checks name and flags, which lets whole vectors of registrations be
// compared in one assertion.
struct Registration {
  std::string name;
  std::int32_t flags;
  bool operator==(const Registration&) const = default;
};

// Each test gets its own registry instead of the shared one, so entries from one test cannot show
// up in another. The hook set in the constructor appends each report to registered, in call order.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    registry.setProtocolRegistrar([this](const std::string& name, std::int32_t flags) {
      std::lock_guard<std::mutex> lock(mutex);
      registered.push_back({name, flags});
    });
  }
  // Guards registered, because the registry calls the hook outside its own mutex and several
  // threads may be in it at once. Both members are declared before the registry, so they outlive
  // the hook that refers to them.
  std::mutex mutex;
  std::vector<Registration> registered;
  ContentRegistry registry;
};

TEST_F(RegistryTest, BuiltInTableInOrder) {
  registry.addBuiltInFactories();
  const std::vector<Registration> expected = {
      {"QX:TxtMsg", 3}, {"QX:ImgMsg", 3},    {"QX:VcMsg", 3},
      {"QX:CmdMsg", 0}, {"QX:InfoNtf", 1},   {"QX:FileMsg", 3},
      {"QX:VidMsg", 3}, {"QX:CustomMsg", 3}, {"QX:StatusMsg", 3},
  };
  // Vector equality covers order and count as well as the pairs, so moving a line in
  // addBuiltInFactories fails here.
  EXPECT_EQ(registered, expected);
  for (const Registration& r : expected) {
    MessageContentFactory* factory = registry.find(r.name);
    ASSERT_NE(factory, nullptr) << r.name;
    EXPECT_TRUE(factory->getSearchKeys().empty());
    std::unique_ptr<MessageContent> content = factory->create();
    EXPECT_EQ(content->getObjectName(), r.name);
    // A content has to point back to the very factory instance the registry holds, not merely to
    // one with the same name.
    EXPECT_EQ(content->getFactory(), factory);
  }
  EXPECT_EQ(registry.find("QX:LBSMsg"), nullptr);
}

TEST_F(RegistryTest, ReRegisteringBuiltInKeepsClassButReplacesProtocolFlags) {
  registry.addBuiltInFactories();
  // Drops the nine built-in reports so that the final comparison sees just the two made below.
  registered.clear();
  registry.registerMessage("QX:TxtMsg", 1);
  registry.registerMessage("QX:CmdMsg", 3);
  EXPECT_EQ(registry.find("QX:TxtMsg"), TextMessageContent::factory());
  // The factory still answers 3 although the protocol layer was just told 1: re-registration
  // changes what is reported, not the entry.
  EXPECT_EQ(registry.find("QX:TxtMsg")->getPersistentFlag(), 3);
  EXPECT_EQ(registry.find("QX:CmdMsg"), CommandMessageContent::factory());
  auto content = registry.getMessageContentByObjName("QX:TxtMsg", R"({"content":"x"})");
  ASSERT_NE(dynamic_cast<TextMessageContent*>(content.get()), nullptr);
  EXPECT_EQ((std::vector<Registration>{{"QX:TxtMsg", 1}, {"QX:CmdMsg", 3}}), registered);
}

TEST_F(RegistryTest, RunTimeRegistration) {
  registry.registerMessage("QX:LBSMsg", 3, {"poi"});
  // With the status bit set the hook receives 0, not 1, while the factory keeps both bits, as the
  // checks below show.
  registry.registerMessage("QX:Typing", kContentStatus | 1);
  registry.registerMessage("QX:LBSMsg", 0);  // second registration keeps the first factory
  MessageContentFactory* lbs = registry.find("QX:LBSMsg");
  ASSERT_NE(lbs, nullptr);
  // The third call passed flags 0 and no search keys; had it replaced the factory, both this value
  // and the "poi" key would be gone.
  EXPECT_EQ(lbs->getPersistentFlag(), 3);
  EXPECT_EQ(lbs->getSearchKeys(), std::vector<std::string>{"poi"});
  EXPECT_EQ(registry.find("QX:Typing")->getPersistentFlag(), kContentStatus | 1);
  EXPECT_EQ((std::vector<Registration>{{"QX:LBSMsg", 3}, {"QX:Typing", 0}, {"QX:LBSMsg", 0}}),
            registered);

  auto content = registry.getMessageContentByObjName("QX:LBSMsg", R"({"poi":"Cafe","lat":1.5})");
  auto* user = dynamic_cast<UserDefineMessageContent*>(content.get());
  ASSERT_NE(user, nullptr);
  // The text comes back exactly as given, including members such as "lat" that are not search
  // keys. The searchable word is the value found under the registered key "poi".
  EXPECT_EQ(user->encode(), R"({"poi":"Cafe","lat":1.5})");
  EXPECT_EQ(user->getSearchableWord(), "Cafe");
  EXPECT_EQ(user->getObjectName(), "QX:LBSMsg");
}

TEST_F(RegistryTest, AddFactoryReplacesEntry) {
  registry.addBuiltInFactories();
  UserDefineMessageContentFactory replacement("QX:TxtMsg", 1, {});
  // Unlike registerMessage, addFactory overwrites a known name. The report comes after the nine
  // built-in ones, so it is the last element.
  registry.addFactory(&replacement);
  EXPECT_EQ(registry.find("QX:TxtMsg"), &replacement);
  EXPECT_EQ(registered.back(), (Registration{"QX:TxtMsg", 1}));
}

TEST_F(RegistryTest, LookupsNeverReturnNull) {
  testing::RecordingPlatform platform;
  // Opened before the lookups so that the debug lines they write can be matched below.
  testing::RecordingPlatformScope scope(&platform);
  registry.addBuiltInFactories();
  // The text is deliberately not valid JSON: an unknown name keeps it unparsed, so encode must
  // return the same characters.
  auto unknown = registry.getMessageContentByObjName("QX:Missing", "{raw");
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->getObjectName(), "QX:Missing");
  EXPECT_EQ(unknown->encode(), "{raw");
  EXPECT_TRUE(platform.logged("MessageModule",
                              "getMessageContentByObjName(QX:Missing), msgData({raw)", kLogDebug));
  auto unknown2 = registry.getMessageContentByObjNameForUnity("QX:Missing", "x");
  EXPECT_EQ(unknown2->getObjectName(), "QX:Missing");
  EXPECT_TRUE(platform.logged(
      "MessageModule", "getMessageContentByObjNameForUnity(QX:Missing), msgData(x)", kLogDebug));
}

TEST_F(RegistryTest, DecodeVersusUnserialize) {
  registry.addBuiltInFactories();
  // The store/server path decodes; the caller path unserializes, which for
  // video changes nothing and for images reads members without "content".
  auto stored =
      registry.getMessageContentByObjName("QX:VidMsg", R"({"content":"","vedioUri":"v"})");
  // The key is spelt "vedioUri" in the text the content reads, so correcting the spelling here
  // would leave remoteUri empty.
  EXPECT_EQ(static_cast<VideoMessageContent*>(stored.get())->remoteUri, "v");
  auto given =
      registry.getMessageContentByObjNameForUnity("QX:VidMsg", R"({"content":"","vedioUri":"v"})");
  EXPECT_EQ(static_cast<VideoMessageContent*>(given.get())->remoteUri, "");

  auto imgStored = registry.getMessageContentByObjName("QX:ImgMsg", R"({"imageUri":"u"})");
  // The same text goes through both paths: without "content", decode leaves remoteUri empty, while
  // unserialize below takes "u".
  EXPECT_EQ(static_cast<ImageMessageContent*>(imgStored.get())->remoteUri, "");
  auto imgGiven = registry.getMessageContentByObjNameForUnity("QX:ImgMsg", R"({"imageUri":"u"})");
  EXPECT_EQ(static_cast<ImageMessageContent*>(imgGiven.get())->remoteUri, "u");
}

TEST_F(RegistryTest, ConcurrentRegistrationAndLookup) {
  registry.addBuiltInFactories();
  constexpr int kThreads = 8;
  constexpr int kNames = 200;
  // Workers only count failures; the assertion on the total runs on the main thread after the
  // joins.
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i) {
        // Every thread registers the same names, racing for each one.
        const std::string name = "QX:Dyn" + std::to_string(i);
        // Odd threads pass 3 and even ones 1, so the flags a factory ends up with depend on which
        // thread came first. That is why the later check accepts either value.
        registry.registerMessage(name, (t % 2) ? 3 : 1);
        if (!registry.find(name)) ++misses;
        auto text = registry.getMessageContentByObjName("QX:TxtMsg", R"({"content":"c"})");
        if (!dynamic_cast<TextMessageContent*>(text.get())) ++misses;
        auto dyn = registry.getMessageContentByObjNameForUnity(name, "{}");
        if (dyn->getObjectName() != name) ++misses;
      }
    });
  }
  // All workers must be finished before registered is read below, since that read does not take
  // the mutex.
  for (auto& th : threads) th.join();
  EXPECT_EQ(misses.load(), 0);
  // One factory per name survives, and every registration reached the
  // protocol layer.
  for (int i = 0; i < kNames; ++i) {
    MessageContentFactory* f = registry.find("QX:Dyn" + std::to_string(i));
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->getPersistentFlag() == 1 || f->getPersistentFlag() == 3);
  }
  // Duplicates are reported as well: 9 built-in entries plus 8 threads times 200 names gives 1609.
  EXPECT_EQ(registered.size(), 9u + kThreads * kNames);
}

}  // namespace
}  // namespace VeskIM

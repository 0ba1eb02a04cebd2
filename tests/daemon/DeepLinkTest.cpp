#include <algorithm>

#include <fmt/format.h>

#include "platform/privacy/PrivacyLedger.h"
#include "platform/privacy/RandomizedResponse.h"
#include "platform/values/Json.h"
#include "tavrind/DeepLinks.h"
#include "tavrind/TavrinDPAppDeepLinkIngester.h"
#include "tavrind/TavrinDPPeriodicTask.h"
#include "tavrind/TavrinDPPeriodicTaskManager.h"
#include "tests/support/AssemblyFixture.h"
#include "tests/support/DaemonFixture.h"

namespace tavrin {
namespace {

using platform::ActivityState;

TEST(DeepLink, NormalizationLeavesOnlyWhereALinkLeads)
{
    const struct {
        std::string_view link;
        std::optional<std::string> normalized;
    } cases[]{
        {"https://News.Example/Today", "news.example/Today"},
        {"https://user:word@www.news.example:8443/today/?q=me#me", "news.example/today"},
        {"HTTP://WWW.NEWS.EXAMPLE///", "news.example"},
        {"https://a@b@news.example", "news.example"},
        {"https://www.www.news.example", "www.news.example"},
        {"https://wwwnews.example", "wwwnews.example"},
        {"https://[2001:DB8::1]:443/x", "[2001:db8::1]/x"},
        {"https://caf%C3%89.example/", "caf%C3%A9.example"},
        {"https://café.example/ü", "caf%C3%A9.example/%C3%BC"},
        {"https://a.example/%7euser/%2f%2F/%41 b", "a.example/~user/%2F%2F/A%20b"},
        {"https://a.example/100%/%4/%zz/%2541", "a.example/100%25/%254/%25zz/%2541"},
        {"https://a.example/../b;c=1/@me:x", "a.example/../b;c=1/@me:x"},
        {"news:item:42?x", "item:42"},
        {"news://item/42/", "item/42"},
        {"news:///item/42", "/item/42"},
        {"https://", ""},
        {"https:///", ""},
        {"https://?q=1", ""},
        {"https://www./", ""},
        {"item-42", {}},
        {"/item/42", {}},
        {"://item", {}},
        {"4news://item", {}},
        {"ne_ws://item", {}},
        {"https://a.example:80a/", {}},
        {"https://[::1", {}},
        {"https://[::1]x/", {}},
        {"https://[a b]/", {}},
        {"https://a.example/\n", {}},
        {std::string_view("https://a.example/\0", 19), {}},
        {"", {}},
    };
    for (const auto& [link, normalized] : cases) {
        const auto components = deepLinkComponents(link);
        EXPECT_EQ(components ? std::optional(tavrin_normalizedURLStringForDeepLinkIngest(*components)) : std::nullopt,
                  normalized)
            << link;
    }
    EXPECT_FALSE(deepLinkComponents("https://" + std::string(64 << 10, 'a')));
    EXPECT_TRUE(DeepLinks::_isUniversalLink(*deepLinkComponents("HTTPS://a.example")));
    EXPECT_TRUE(DeepLinks::_isUniversalLink(*deepLinkComponents("http:a")));
    EXPECT_FALSE(DeepLinks::_isUniversalLink(*deepLinkComponents("httpsx://a.example")));
}

TEST(DeepLink, OnlyPublicActivitiesWithALinkAreEntries)
{
    const auto entries = DeepLinks::deepLinksFor({
        {.bundleIdentifier = "both", .relatedUniqueIdentifier = "id", .contentUrl = "url", .publiclyIndexable = true},
        {.bundleIdentifier = "secret", .contentUrl = "url"},
        {.bundleIdentifier = "url", .contentUrl = "url", .publiclyIndexable = true},
        {.bundleIdentifier = "none", .publiclyIndexable = true},
        {.bundleIdentifier = "id", .relatedUniqueIdentifier = "id", .publiclyIndexable = true},
    });
    std::string found;
    for (const DeepLinkEntry& entry : entries) {
        found += entry.bundleIdentifier + ":";
        for (const std::string& link : entry.links) found += " " + link;
        found += "\n";
    }
    EXPECT_EQ(found, "both: id url\nurl: url\nid: id\n");
}

TEST(DeepLink, ApplicationsOffTheAllowListGiveTheirIdentifierAlone)
{
    const DeepLinks::List whitelist{"org.allowed", "org.other"};
    const DeepLinks::List blacklist{"news.example/private", "news://private", "org.denied", "org.other"};
    const auto filtered = DeepLinks::_normalizeAndFilterDeepLinks(
        {
            {"ORG.Allowed", {" https://News.Example/A/?q=1\n", "NEWS://Item/B"}},
            {"org.allowed", {"https://news.example/a", "https://news.example/Private#x", "news:private"}},
            {"org.allowed", {"", "no link", "https://?", "https://news.example/b"}},
            {"org.other", {"https://other.example"}},
            {"Org.Unknown", {"https://unknown.example/1"}},
            {"org.unknown", {"https://unknown.example/2"}},
            {"org.Denied", {"https://denied.example"}},
            {"", {"https://nobody.example"}},
        },
        blacklist, whitelist);
    EXPECT_EQ(filtered.submission,
              (DeepLinkSubmission{{"org.allowed", {"news.example/a", "news://item/b", "news.example/b"}},
                                  {"org.other", {"other.example"}},
                                  {"org.unknown", {"org.unknown"}}}));
    EXPECT_EQ(filtered.urls, 5) << "each link that is saved, also for the second time";
    EXPECT_EQ(filtered.bundleIdentifiers, 2);
    EXPECT_EQ(filtered.whitelistedButDenied, 2);
    EXPECT_EQ(filtered.notWhitelistedButDenied, 1);
    EXPECT_TRUE(DeepLinks::_normalizeAndFilterDeepLinks({}, blacklist, whitelist).submission.empty());
}

TEST(DeepLink, EveryApplicationIsTheFirstToBeRecordedAtTimes)
{
    std::mt19937_64 random(7);
    DeepLinkSubmission submission;
    EXPECT_TRUE(DeepLinks::recordingOrder(submission, random).empty());
    for (const char* app : {"a", "b", "c", "d", "e", "f"}) DeepLinks::save(app, app, submission);
    std::map<std::string, int> first;
    for (int run = 0; run < 60; ++run) {
        const auto order = DeepLinks::recordingOrder(submission, random);
        EXPECT_EQ(std::set(order.begin(), order.end()).size(), 6u);
        ++first[order.front()];
    }
    for (const auto& [app, links] : submission) EXPECT_GE(first[app], 2) << app;
}

struct PeriodicTaskTest : test::AssemblyTest {
    TavrinDPPeriodicTaskManager manager{assembly};
    int runs = 0;
    std::map<std::string, int> open; ///< transactions, while it runs
    std::shared_ptr<const TavrinDPPeriodicTask> task =
        TavrinDPPeriodicTask::taskWithName(assembly, "task", 43200, [this] {
            ++runs;
            open = device.transactions.open();
        });
};

TEST_F(PeriodicTaskTest, NeedsANameAndAHandlerAndAPeriodOfFiveSeconds)
{
    EXPECT_FALSE(TavrinDPPeriodicTask::taskWithName(assembly, "", 60, [] {}));
    EXPECT_FALSE(TavrinDPPeriodicTask::taskWithName(assembly, "name", 60, nullptr));
    const struct {
        std::uint64_t given, period;
        std::chrono::seconds interval;
    } cases[]{{0, 5, 5s}, {4, 5, 5s}, {5, 5, 5s}, {6, 6, 6s}, {UINT64_MAX, UINT64_MAX, 366 * 24h}};
    for (const auto& c : cases) {
        const auto made = TavrinDPPeriodicTask::taskWithName(assembly, "name", c.given, [] {});
        EXPECT_EQ(made->periodSeconds(), c.period);
        EXPECT_EQ(made->executionCriteria().interval, c.interval);
    }
}

TEST_F(PeriodicTaskTest, RunsInATransactionWheneverItsActivityDoes)
{
    manager.registerTask(task);
    EXPECT_EQ(manager.allTasks().at("task"), task);
    const auto& criteria = device.activities.registered.at("task").first;
    EXPECT_TRUE(criteria.repeating && criteria.maintenance && criteria.requireScreenSleep &&
                criteria.requireFirstUnlock);
    EXPECT_EQ(criteria.interval, 12h);
    EXPECT_TRUE(log.count("Registered CTS task task") == 1 && log.count("Checking-in activity task") == 1);

    for (const auto& [refused, left] : {std::pair(false, ActivityState::Done), {true, ActivityState::Run}}) {
        const auto activity = device.activities.run("task", refused);
        EXPECT_EQ(runs, refused) << "not on the scheduler's thread";
        device.drain();
        EXPECT_EQ(runs, refused + 1) << "it runs all the same";
        EXPECT_EQ(open, (std::map<std::string, int>{{"task", 1}}));
        EXPECT_TRUE(device.transactions.open().empty());
        EXPECT_EQ(activity->state(), left);
        EXPECT_EQ(log.count(fmt::format("Running activity task, extended={:d}", !refused)), 1);
        EXPECT_EQ(log.count("Done running activity task"), 1) << "a run that wasn't extended isn't done";
    }
}

TEST_F(PeriodicTaskTest, IsForgottenWhenUnregistered)
{
    manager.registerTask(task);
    const auto handler = device.activities.registered.at("task").second;
    manager.unregisterTask(*std::exchange(task, nullptr));
    EXPECT_TRUE(manager.allTasks().empty());
    EXPECT_TRUE(device.activities.registered.empty());
    const auto late = std::make_shared<platform::test::FakeActivityScheduler::Run>("task", platform::ActivityCriteria(),
                                                                                   ActivityState::Run);
    handler(late);
    device.drain();
    EXPECT_EQ(runs, 0);
}

struct DeepLinkIngesterTest : test::DaemonTest {
    DeepLinkIngesterTest() { start(); }
    void add(std::string app, std::string url, platform::Duration before = 1h, bool isPublic = true)
    {
        const platform::AppActivity activity{.start = device.clock.wallNow() - before,
                                             .bundleIdentifier = std::move(app),
                                             .contentUrl = std::move(url),
                                             .publiclyIndexable = isPublic};
        ASSERT_TRUE(
            platform::AppActivities(device.files, database.parent_path()).add(activity, device.clock.wallNow()));
    }
    void list(const char* resource, std::string contents)
    {
        device.files.files[resources / resource] = std::move(contents);
    }
    void run()
    {
        device.activities.run("com.quorvane.Tavrin.DeepLinkIngest");
        device.drain();
    }
    std::size_t reports()
    {
        const auto found = device.files.files.find("/state/com.quorvane.tavrind/privacy/reports.json");
        return found == device.files.files.end() ? 0 : platform::parseJson(found->second).value().count();
    }
    std::string counters()
    {
        std::string text;
        for (const char* name : {"eligiblelinks", "normalizedlink", "normalizedlink.urls", "normalizedlink.bundleids",
                                 "normalizedlink.whitelisted.blacklisted", "normalizedlink.notwhitelisted.blacklisted",
                                 "sentlinks.app", "record.app.success", "record.app.failure", "sentlinks", "record"})
            text += std::to_string(counter(std::string("dp.") + name)) + " ";
        return text;
    }

    const std::filesystem::path database = "/data/com.quorvane.tavrind/knowledge/app-activities.db";
    const std::filesystem::path resources = "/caches/com.quorvane.tavrind";
    platform::test::LogCapture log;
    static constexpr const char* kWhitelist = R"({"static_apps_whitelist": ["org.allowed", 7]})";
    static constexpr const char* kBlacklist = R"({"static_deeplinks_blacklist": ["a.example/no", "org.denied"]})";
};

TEST_F(DeepLinkIngesterTest, RecordsTheLastDaysLinksThroughTheLists)
{
    list("TAVCrowdsourcingWhitelist", kWhitelist);
    list("TAVCrowdsourcingBlacklist", kBlacklist);
    add("org.Allowed", "https://a.example/1");
    add("org.allowed", "https://a.example/no");
    add("org.allowed", "https://a.example/2", 24h);
    add("org.allowed", "https://a.example/3", 24h + 1s);
    add("org.allowed", "https://a.example/4", 1h, false);
    add("org.allowed", "https://a.example/5", -1h);
    add("org.unknown", "https://b.example/");
    add("org.denied", "https://c.example/");
    run();
    //                     eligible normalized urls ids denied denied app success failure sent record
    EXPECT_EQ(counters(), "5 3 2 1 1 1 3 2 0 3 1 ");
    EXPECT_EQ(reports(), 3u);
    EXPECT_EQ(log.count("fetch crowdsourcing whitelist") + log.count("fetch crowdsourcing blacklist"), 2);
    EXPECT_EQ(device.activities.registered.at("com.quorvane.Tavrin.DeepLinkIngest").first.interval, 12h);
}

/// Of enough reports of one text the permanent response shows, which depends on the key.
TEST_F(DeepLinkIngesterTest, RecordsUnderTheApplicationsKeyInsideATransaction)
{
    constexpr int kRuns = 60;
    std::map<std::string, int> open;
    device.files.fault = [&](std::string_view operation, const auto&) {
        if (operation == "database") open = device.transactions.open();
        return 0;
    };
    for (int i = 0; i < kRuns; ++i, device.advance(12h)) {
        add("org.unknown", "https://b.example/");
        run();
    }
    EXPECT_EQ(open["com.quorvane.Tavrin.DeepLinkIngest"], 2) << "the task's and its own";
    EXPECT_TRUE(device.transactions.open().empty());
    device.files.fault = {};
    const std::filesystem::path privacy = "/state/com.quorvane.tavrind/privacy";
    const auto secret = platform::PrivacyLedger::parse(device.files.files.at(privacy / "ledger")).value().secret;
    const platform::Value all = platform::parseJson(device.files.files.at(privacy / "reports.json")).value();
    ASSERT_EQ(all.count(), static_cast<std::size_t>(kRuns));
    const std::string key = "com.quorvane.tavrin.AppDeepLink.org.unknown";
    platform::PrivacyBits expected = platform::permanentFlips(secret, key, "org.unknown");
    const unsigned own = platform::privacyBit(platform::privacyCohort(secret), key, "org.unknown");
    expected[own / 8] ^= static_cast<std::uint8_t>(1U << own % 8);
    int different = 0;
    for (unsigned bit = 0; bit < platform::kPrivacyBits; ++bit) {
        int set = 0;
        for (std::size_t i = 0; i < all.count(); ++i) {
            platform::PrivacyBits bits{};
            ASSERT_TRUE(platform::readHex(*all[i]["bits"].asString(), bits));
            set += platform::hasBit(bits, bit);
        }
        different += (set > kRuns / 2) != platform::hasBit(expected, bit);
    }
    EXPECT_LT(different, 10) << "of 256; about 128 under another key";
}

TEST_F(DeepLinkIngesterTest, ReadsNoMoreThanAHundredActivities)
{
    for (int i = 0; i < 101; ++i) add("org.unknown", "https://a.example/" + std::to_string(i));
    run();
    EXPECT_EQ(counter("dp.eligiblelinks"), 100);
    EXPECT_EQ(reports(), 1u) << "an identifier is told once";
}

TEST_F(DeepLinkIngesterTest, AFailureEndsTheRunAndABudgetThatIsUsedUpIsOne)
{
    list("TAVCrowdsourcingWhitelist", R"({"static_apps_whitelist": ["org.c"]})");
    for (int i = 0; i < 20; ++i) add("org.c", "https://c.example/" + std::to_string(i));
    for (const char* app : {"org.a", "org.b", "org.d"}) add(app, "https://x.example/");
    run();
    // Of 23 texts 8 are recorded; how many applications that makes depends on where org.c stands in their order.
    const std::int64_t successes = counter("dp.record.app.success");
    const bool last = successes == 4;
    EXPECT_GE(successes, 1);
    EXPECT_EQ(counter("dp.record.app.failure"), last ? 0 : 1);
    device.advance(12h);
    run();
    EXPECT_EQ(reports(), 8u) << "the budget";
    EXPECT_EQ(counter("dp.sentlinks"), 8) << "what the budget left out isn't sent";
    EXPECT_EQ(counter("dp.sentlinks.app"), 8);
    EXPECT_EQ(counter("dp.record.app.success"), successes);
    EXPECT_EQ(counter("dp.record.app.failure"), last ? 1 : 2) << "one for the run, not one for each application";
}

TEST_F(DeepLinkIngesterTest, ListsThatCannotBeHadAreEmpty)
{
    const char* broken = "failed to fetch the whitelist from the stream";
    add("org.allowed", "https://a.example/1");
    int runs = 0;
    for (const auto& [whitelist, logged] : {std::pair("none", "error reading crowdsourcing whitelist"),
                                            {"", "mmap failed"},
                                            {"{", broken},
                                            {"[]", broken},
                                            {R"({"static_apps_whitelist": {"org.allowed": 1}})", broken}}) {
        if (runs > 0) list("TAVCrowdsourcingWhitelist", whitelist);
        const int before = log.count(logged);
        run();
        EXPECT_GT(log.count(logged), before) << whitelist;
        EXPECT_EQ(counter("dp.normalizedlink.bundleids"), ++runs) << "no link, only the identifier";
    }
    EXPECT_EQ(counter("dp.normalizedlink.urls"), 0);
    EXPECT_GT(log.count("error reading crowdsourcing blacklist"), 0);
}

TEST_F(DeepLinkIngesterTest, WithoutASoundDatabaseThereIsNothingToTell)
{
    run();
    EXPECT_EQ(log.count("no app activities"), 1);
    EXPECT_EQ(counters(), "0 0 0 0 0 0 0 0 0 0 1 ");
    device.files.files[database] = "no database, but long enough to be looked at as if it were one";
    run();
    EXPECT_EQ(log.count("no app activities"), 2);
    EXPECT_EQ(counters(), "0 0 0 0 0 0 0 0 0 0 2 ");
    EXPECT_FALSE(device.files.files.contains("/state/com.quorvane.tavrind/privacy/ledger")) << "nothing costs nothing";
}

} // namespace
} // namespace tavrin

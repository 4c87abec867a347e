// The factory link's parts that need no broker: the broker URL, the CFX
// envelope and bodies, and the spool on disk.
#include "factory/cfx_message.h"
#include "factory/cfx_spool.h"
#include "factory/cfx_url.h"
#include "factory/factory_link.h"
#include "kelvo_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using nlohmann::json;

TEST(CfxUrl, TakesTheFormsABrokerIsWrittenInAndRefusesTheRest) {
    struct Case {
        const char *text;
        bool tls;
        const char *user, *password, *host;
        int port;
        const char *address;
    };
    const Case cases[] = {
        {"amqp://user:pw@broker:5673/queue/cfx.line3", false, "user", "pw", "broker", 5673,
         "/queue/cfx.line3"},
        {"amqps://broker/queue/x", true, "", "", "broker", 5671, "/queue/x"},
        {"amqp://broker/cfx", false, "", "", "broker", 5672, "/cfx"},
        {"amqp://a%40b:p%3Aw@[::1]:5672/q", false, "a@b", "p:w", "[::1]", 5672, "/q"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        factory::BrokerUrl url;
        std::string error;
        ASSERT_TRUE(factory::parseBrokerUrl(c.text, &url, &error)) << error;
        EXPECT_EQ(url.tls, c.tls);
        EXPECT_EQ(url.user, c.user);
        EXPECT_EQ(url.password, c.password);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.address, c.address);
        if (*c.password) {
            EXPECT_EQ(url.shown().find(c.password), std::string::npos); // never printed
        }
    }
    for (const char *bad :
         {"amqp://u:secret@host:5672", "amqp://u:secret@host:5672/", "http://host/queue/x",
          "amqp://host:99999/queue/x", "amqp://host:/queue/x", "amqp:///queue/x",
          "amqp://u:%zz@host/q", "amqp://u:secret@host:0/q", "amqp://u:se/cret@host/q",
          "amqp://u:sec@ret@host:0/q", "http://u:secret@host/q", "amqp://u:secret@/q"}) {
        factory::BrokerUrl url;
        std::string error;
        EXPECT_FALSE(factory::parseBrokerUrl(bad, &url, &error)) << bad;
        EXPECT_NE(error.find("--cfx"), std::string::npos) << error;
        for (const char *part : {"sec", "cret"}) {
            EXPECT_EQ(error.find(part), std::string::npos) << error; // never printed
        }
    }
}

TEST(CfxMessage, EnvelopeCarriesNameVersionTimeAndAFreshId) {
    auto when = std::chrono::system_clock::from_time_t(1796600000) + std::chrono::milliseconds(42);
    json a = json::parse(
        factory::cfx::envelope("CFX.Heartbeat", "kelvo.pc", when,
                               factory::cfx::heartbeatBody("kelvo.pc", std::chrono::seconds(60))));
    json b = json::parse(factory::cfx::envelope("CFX.Heartbeat", "kelvo.pc", when, json::object()));
    EXPECT_EQ(a["MessageName"], "CFX.Heartbeat");
    EXPECT_EQ(a["Version"], "1.7");
    EXPECT_EQ(a["Source"], "kelvo.pc");
    EXPECT_TRUE(a["Target"].is_null() && a["RequestID"].is_null());
    EXPECT_NE(a["UniqueID"], b["UniqueID"]);
    EXPECT_EQ(a["MessageBody"]["HeartbeatFrequency"], "00:01:00");
    std::string stamp = a["TimeStamp"];
    EXPECT_TRUE(
        std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.042[+-]\d\d:\d\d)")))
        << stamp;
    // Bytes that are not UTF-8 (a device's serial string) do not stop a message.
    EXPECT_NO_THROW(json::parse(factory::cfx::envelope("X", "kelvo.\xff", when, json::object())));
}

TEST(CfxMessage, ResultOfABoardInEachOfItsThreeOutcomes) {
    using Kind = factory::cfx::BoardResult::Kind;
    factory::cfx::Unit unit{"A50285BI", 2, "ttyUSB1"};
    struct Case {
        Kind kind;
        const char *overall, *test, *completed;
        size_t symptoms;
    };
    for (const Case &c : {Case{Kind::Passed, "Passed", "Passed", "Completed", 0},
                          Case{Kind::Failed, "Failed", "Failed", "Failed", 1},
                          Case{Kind::Interrupted, "Failed", "Aborted", "Aborted", 1}}) {
        SCOPED_TRACE(c.completed);
        factory::cfx::BoardResult result;
        result.kind = c.kind;
        result.recipe = "fw-2.4";
        result.imageSha256 = "ab12";
        result.flashOffset = "0x10000";
        if (c.kind != Kind::Passed) {
            result.reason = "HashVerify Fail";
            result.resultCode = 186;
        }
        json tested = factory::cfx::unitsTestedBody("t-1", unit, result);
        const json &unitResult = tested["TestedUnits"][0];
        EXPECT_EQ(tested["TransactionID"], "t-1");
        EXPECT_EQ(unitResult["UnitIdentifier"], "A50285BI");
        EXPECT_EQ(unitResult["OverallResult"], c.overall);
        EXPECT_EQ(unitResult["Tests"][0]["Result"], c.test);
        std::string comments = unitResult["Tests"][0]["Comments"];
        EXPECT_NE(comments.find("recipe=fw-2.4 image_sha256=ab12 flash_offset=0x10000"),
                  std::string::npos);
        ASSERT_EQ(unitResult["Tests"][0]["SymptomsFound"].size(), c.symptoms);
        if (c.symptoms) {
            EXPECT_EQ(unitResult["Tests"][0]["SymptomsFound"][0]["Description"], "HashVerify Fail");
            EXPECT_NE(comments.find("result=186"), std::string::npos);
        }
        json completed = factory::cfx::workCompletedBody("t-1", unit, result);
        EXPECT_EQ(completed["Result"], c.completed);
        EXPECT_EQ(completed["TransactionID"], "t-1");
    }
    json started = factory::cfx::workStartedBody("t-1", unit);
    EXPECT_EQ(started["Lane"], 2);
    EXPECT_EQ(started["Units"][0]["PositionName"], "ttyUSB1");
}

TEST(CfxSpool, KeepsOrderAcrossRunsAndRemovesOnlyWhatItIsTold) {
    kt::TempDir dir;
    std::string path = dir.file("spool");
    std::string error;
    {
        factory::Spool spool;
        ASSERT_TRUE(spool.open(path, &error)) << error;
        for (const char *text : {"one", "two", "three"}) {
            ASSERT_TRUE(spool.append(text, &error)) << error;
        }
        factory::Spool second; // one station per spool
        EXPECT_FALSE(second.open(path, &error));
        EXPECT_NE(error.find("in use by another station"), std::string::npos) << error;
        uint64_t first;
        std::string text;
        ASSERT_TRUE(spool.next(0, &first, &text));
        EXPECT_EQ(text, "one");
        spool.remove(first); // accepted
    }
    kt::writeFile(path + "/tmp-00000000000000000009.json", "half a mess"); // a crash mid-write
    factory::Spool spool;
    ASSERT_TRUE(spool.open(path, &error)) << error;
    EXPECT_EQ(spool.size(), 2u);
    EXPECT_FALSE(kt::fileExists(path + "/tmp-00000000000000000009.json"));
    ASSERT_TRUE(spool.append("four", &error)) << error;
    std::vector<std::string> order;
    uint64_t number = 0, rejected = 0;
    std::string text;
    while (spool.next(number, &number, &text)) {
        order.push_back(text);
        if (text == "three") {
            rejected = number;
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"two", "three", "four"}));
    std::string aside = spool.setAside(rejected, "rejected by the broker");
    EXPECT_EQ(aside, path + "/rejected/00000000000000000003.json");
    EXPECT_EQ(kt::readFile(aside), "three");
    EXPECT_EQ(kt::readFile(aside + ".reason"), "rejected by the broker\n");
    EXPECT_EQ(spool.size(), 2u);

    kt::writeFile(dir.file("file"), "");
    factory::Spool notADirectory;
    EXPECT_FALSE(notADirectory.open(dir.file("file"), &error));
    EXPECT_NE(error.find("cannot create the CFX spool"), std::string::npos) << error;
}

// Appends text and returns its number.
uint64_t appended(factory::Spool &spool, const std::string &text) {
    std::string error;
    uint64_t number = 0;
    EXPECT_TRUE(spool.append(text, &error, &number)) << error;
    return number;
}

// What another local user, or an earlier run, may have left in a spool;
// each case in a spool of its own.
TEST(CfxSpool, NumbersOnlyIncreaseAndNothingThereIsReplacedOrFollowed) {
    struct Case {
        std::string what;
        std::function<void(const std::string &spool, const std::string &victim)> check;
    };
    const std::string secret = "someone else's";
    const Case cases[] = {
        {"numbers go on after the spool drained, and across runs",
         [](const std::string &path, const std::string &) {
             uint64_t first, second;
             {
                 factory::Spool spool;
                 std::string error;
                 ASSERT_TRUE(spool.open(path, &error)) << error;
                 first = appended(spool, "a");
                 spool.remove(first);
             }
             for (int run = 0; run < 2; ++run) {
                 factory::Spool spool;
                 std::string error;
                 ASSERT_TRUE(spool.open(path, &error)) << error;
                 second = appended(spool, "b");
                 EXPECT_GT(second, first);
                 spool.remove(second);
                 first = second;
             }
             struct stat st;
             ASSERT_EQ(::stat(path.c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 0777, 0700u); // the station's own
         }},
        {"a damaged numbers file stops the spool rather than give a number twice",
         [](const std::string &path, const std::string &) {
             ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
             kt::writeFile(path + "/numbers", "12x\n");
             factory::Spool spool;
             std::string error;
             EXPECT_FALSE(spool.open(path, &error));
             EXPECT_EQ(error.rfind(path + "/numbers does not hold the spool's last message", 0), 0u)
                 << error;
         }},
        {"a link planted under the next temporary name is not written through",
         [&](const std::string &path, const std::string &victim) {
             factory::Spool spool;
             std::string error;
             ASSERT_TRUE(spool.open(path, &error)) << error;
             uint64_t number = appended(spool, "one");
             char next[64];
             std::snprintf(next, sizeof next, "/tmp-%020llu.json",
                           static_cast<unsigned long long>(number + 1));
             ASSERT_EQ(::symlink(victim.c_str(), (path + next).c_str()), 0);
             EXPECT_EQ(appended(spool, "two"), number + 1);
             EXPECT_EQ(kt::readFile(victim), secret);
         }},
        {"a link planted as a message is not read, nor sent",
         [&](const std::string &path, const std::string &victim) {
             ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
             ASSERT_EQ(::symlink(victim.c_str(), (path + "/00000000000000000007.json").c_str()), 0);
             factory::Spool spool;
             std::string error;
             ASSERT_TRUE(spool.open(path, &error)) << error;
             uint64_t number;
             std::string text;
             EXPECT_FALSE(spool.next(0, &number, &text));
             EXPECT_EQ(text.find(secret), std::string::npos);
             EXPECT_GT(appended(spool, "new"), 7u);
         }},
        {"set aside under a name rejected/ never had, with its own reason",
         [&](const std::string &path, const std::string &) {
             // An earlier run's spool, from before the numbers were kept.
             std::string old = path + "/rejected/00000000000000000003.json";
             ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
             ASSERT_EQ(::mkdir((path + "/rejected").c_str(), 0700), 0);
             kt::writeFile(old, "old");
             kt::writeFile(old + ".reason", "old reason\n");
             kt::writeFile(path + "/rejected/00000000000000000003-2.json.reason", "orphan\n");
             kt::writeFile(path + "/00000000000000000003.json", "left");
             factory::Spool spool;
             std::string error;
             ASSERT_TRUE(spool.open(path, &error)) << error;
             std::string aside = spool.setAside(3, "refused");
             EXPECT_EQ(aside, path + "/rejected/00000000000000000003-3.json");
             EXPECT_EQ(kt::readFile(aside), "left");
             EXPECT_EQ(kt::readFile(aside + ".reason"), "refused\n");
             EXPECT_EQ(kt::readFile(old), "old");
             EXPECT_EQ(kt::readFile(old + ".reason"), "old reason\n");
             EXPECT_EQ(kt::readFile(path + "/rejected/00000000000000000003-2.json.reason"),
                       "orphan\n");
             EXPECT_FALSE(kt::fileExists(path + "/00000000000000000003.json"));
             EXPECT_EQ(spool.size(), 0u);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kt::TempDir dir;
        kt::writeFile(dir.file("victim"), secret);
        c.check(dir.file("spool"), dir.file("victim"));
    }
}

// While the broker is away, a new heartbeat replaces the one still waiting.
TEST(CfxLink, AtMostTheLatestHeartbeatWaits) {
    kt::TempDir dir;
    factory::FactoryLinkOptions options;
    options.url = "amqp://127.0.0.1:9/queue/x"; // never connected: connect() is not called
    options.spoolDir = dir.file("spool");
    {
        factory::FactoryLink link;
        std::string error;
        ASSERT_TRUE(link.start(options, dir.path(), &error)) << error;
        for (int i = 0; i < 3; ++i) {
            link.heartbeat(std::chrono::seconds(60));
        }
        link.boardStarted(factory::cfx::Unit(), std::chrono::system_clock::now());
        link.heartbeat(std::chrono::seconds(60));
    }
    std::vector<std::string> names;
    factory::Spool spool;
    std::string error;
    ASSERT_TRUE(spool.open(dir.file("spool"), &error)) << error;
    uint64_t number = 0;
    std::string text;
    while (spool.next(number, &number, &text)) {
        names.push_back(json::parse(text)["MessageName"].get<std::string>());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"CFX.EndpointConnected",
                                               "CFX.Production.WorkStarted", "CFX.Heartbeat"}));
}

// A file far larger than any message is read only far enough to fail as
// JSON and be set aside, not into memory whole.
TEST(CfxSpool, AHugeFileIsReadOnlyInPart) {
    kt::TempDir dir;
    std::string path = dir.file("spool");
    std::string error;
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    kt::writeFile(path + "/00000000000000000001.json", std::string(8 << 20, ' ') + "{}");
    factory::Spool spool;
    ASSERT_TRUE(spool.open(path, &error)) << error;
    uint64_t number;
    std::string text;
    ASSERT_TRUE(spool.next(0, &number, &text));
    EXPECT_LT(text.size(), 2u << 20);
}

TEST(CfxSpool, DefaultLivesBesideTheRunDirectory) {
    EXPECT_EQ(factory::defaultSpoolDir("gang-20261207-101010"), "cfx-spool");
    EXPECT_EQ(factory::defaultSpoolDir("/srv/line3/runs/today/"), "/srv/line3/runs/cfx-spool");
    EXPECT_EQ(factory::defaultSpoolDir("out/run1"), "out/cfx-spool");
}

} // namespace

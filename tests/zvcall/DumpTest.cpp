// zvcall dump: the reference service's dump through the pipe zvcall hands it, its arguments,
// and services whose dump writes nothing, never returns, writes on after returning, or closes
// its end of the pipe early.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ZvcallFixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using zvcall_test::json;
using zvcall_test::kServiceName;
using zvcall_test::Ran;
using zvcall_test::ZvcallTest;

TEST_F(ZvcallTest, DumpPrintsTheReferenceServicesStateAndTakesItsArguments) {
    startService(REFERENCE_SERVICE_PATH);
    // What the dump shows is the service's own state, changed by a call in another process.
    ASSERT_EQ(zvcall({"test"}).exit, 0);

    const Ran all = zvcall({"dump"});
    EXPECT_EQ(all.exit, 0) << all.err;
    EXPECT_THAT(all.out, StartsWith("ChipService (IZvChipSrvTovra version 2)\n"));
    EXPECT_THAT(all.out, HasSubstr("stored request (setCommReq):"));
    EXPECT_THAT(all.out, HasSubstr("\n  test: 1\n"));
    EXPECT_EQ(all.err, "");

    struct Case {
        const char* what;
        std::vector<std::string> args;  // after "zvcall"
        int exit;
        std::string out;  // a part of stdout
        std::string err;  // a part of stderr
    };
    const Case cases[] = {
            {"an argument of the service", {"dump", "--counters"}, 0, "calls served:\n", ""},
            {"the service's own help, after --",
             {"dump", "--", "--help"},
             0,
             "ChipService dump arguments:",
             ""},
            {"zvcall's options among the service's",
             {"dump", "-s", "default", "--counters"},
             0,
             "calls served:",
             ""},
            {"an argument the service refuses",
             {"dump", "--bogus"},
             4,
             "unknown argument '--bogus'",
             "dump " + kServiceName + " failed (BAD_VALUE)"},
            {"no such service", {"-s", "nobody", "dump"}, 3, "", "is not registered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Ran ran = zvcall(c.args);
        EXPECT_EQ(ran.exit, c.exit) << ran.err;
        EXPECT_THAT(ran.out, HasSubstr(c.out));
        EXPECT_THAT(ran.err, HasSubstr(c.err));
    }
    const Ran counters = zvcall({"dump", "--counters"});
    EXPECT_THAT(counters.out, Not(HasSubstr("state:")));

    const json asJson = zvcall({"--json", "dump", "--counters"}).parsed();
    EXPECT_EQ(asJson["exit"], 0);
    EXPECT_EQ(asJson["result"], counters.out);
}

TEST_F(ZvcallTest, DumpEndsAsTheServicesDumpEnds) {
    struct Case {
        const char* what;
        const char* mode;  // of the test service
        int exit;
        std::string out;  // all of stdout ("*" at its end: a prefix of it)
        std::string err;  // a part of stderr
    };
    const Case cases[] = {
            {"a service without a dump of its own", "--no-dump", 0, "", ""},
            {"a dump that never returns is cut at the timeout", "--endless-dump", 4,
             "the dump begins\n",
             "dump: no reply from " + kServiceName + " within 2 s (TIMED_OUT)"},
            {"writes after the return are not waited for", "--dump-after-return", 0,
             "written before the return\n*", ""},
            {"a pipe the service closes early", "--dump-closes-early", 0,
             "the first and last line\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startService(TEST_SERVICE_PATH, {c.mode});
        // A zvcall that waited for what the service writes after returning would be cut by
        // the deadline: exit 4, not 0.
        const Ran ran = zvcall({"--timeout", "2", "dump"});
        EXPECT_EQ(ran.exit, c.exit) << ran.err;
        EXPECT_THAT(ran.err, HasSubstr(c.err));
        if (!c.out.empty() && c.out.back() == '*') {
            EXPECT_THAT(ran.out, StartsWith(c.out.substr(0, c.out.size() - 1)));
        } else {
            EXPECT_EQ(ran.out, c.out);
        }
    }
}

}  // namespace

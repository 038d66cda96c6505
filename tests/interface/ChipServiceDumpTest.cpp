// The reference service's dump, reached as a client reaches it: through a remote binder (the
// loopback) with a pipe, the text read from the pipe's other end.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <binder/LoopbackBinder.h>
#include <utils/String16.h>
#include <utils/Vector.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>

#include "Descriptors.h"
#include "service/ChipService.h"

namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::String16;
using ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;
using zvexample::ChipService;

// Expected word for word, both as the answer to --help and after the error line for an unknown
// argument. A change to the service's help text has to be made here too.
constexpr const char* kHelp =
        "ChipService dump arguments:\n"
        "  (none)      state, results, stored request and calls served\n"
        "  --counters  calls served per method only\n"
        "  --help      this text\n";

class ChipServiceDump : public ::testing::Test {
  protected:
    // The text the service writes for `args`, read to its end; `status` is dump's.
    std::string dump(const std::vector<const char16_t*>& args, status_t* status) {
        ::android::Vector<String16> vector;
        for (const char16_t* arg : args) {
            vector.add(String16(arg));
        }
        // Nothing reads the pipe until dump has returned, so the text must fit in the pipe's
        // buffer. This holds for the short dumps tested here.
        zvtest::Pipe pipe = zvtest::makePipe();
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so
        // cannot be used in a function that returns a string.
        EXPECT_TRUE(pipe.read.valid());
        *status = binder->dump(pipe.write.get(), vector);
        // A reader sees the end of a pipe only when every write descriptor is closed. This one
        // must go before the read below; after that, only a descriptor still held on the service's
        // side could keep the end from being reached.
        pipe.write.reset();
        bool complete = false;
        std::string text = zvtest::readToEnd(pipe.read.get(), &complete);
        EXPECT_TRUE(complete) << "the dump's descriptor was kept open";
        return text;
    }

    // Members are initialized in the order of declaration, and each of these uses the one before
    // it, so the order must stay. The tests call through chip and dump through binder, and both
    // reach this one service.
    const sp<ChipService> service = sp<ChipService>::make();
    const sp<::android::IBinder> binder = ::android::makeLoopbackBinder(service);
    const sp<IZvChipSrvTovra> chip = IZvChipSrvTovra::asInterface(binder);
};

// The results section shows what a call would answer now, not what earlier calls returned: after
// two runs tovraTest stands at 3, and on a fresh service at 1. Producing these answers does not
// count as serving calls, as getTovraTestResult shows 15 while its counter stays 0.
TEST_F(ChipServiceDump, ShowsTheStateTheResultsTheStoredRequestAndTheCallsServed) {
    int32_t result = 0;
    MsgPayload response;
    ASSERT_TRUE(chip->tovraTest(&result).isOk());
    ASSERT_TRUE(chip->tovraTest(&result).isOk());
    ASSERT_TRUE(chip->sendBTStatus(true, &result).isOk());
    MsgPayload request;
    request.intValue1 = 7;
    request.intValue2 = -1;
    request.intArray = {1, 2, 3};
    request.stringValue = String16(u"hi");
    request.stringArray = {String16(u"a"), String16(u"b c")};
    // Bytes are expected as two hex digits, so 0x0a tests the leading zero. The number in
    // parentheses after each array is its element count.
    request.byteArray = {0x0a, 0xff};
    ASSERT_TRUE(chip->setCommReq(request, &result).isOk());
    ASSERT_TRUE(chip->getCommReq(0, &response).isOk());
    ASSERT_FALSE(chip->getCommReq(9, &response).isOk());  // a failed call counts too
    ASSERT_TRUE(chip->tovraMsgExchange(request, &response).isOk());

    // Starts as an error so that the OK expected below can only come from dump itself.
    status_t status = ::android::UNKNOWN_ERROR;
    EXPECT_EQ(dump({}, &status),
              "ChipService (IZvChipSrvTovra version 2)\n"
              "state:\n"
              "  self-tests run: 2\n"
              "  self-test running: yes\n"
              "  bluetooth: on\n"
              "results answered now:\n"
              "  getTovraTestResult: 15\n"
              "  tovraTest: 3\n"
              "  stopTovraTest: 2\n"
              "  test: 42\n"
              "stored request (setCommReq):\n"
              "  intValue1: 7\n"
              "  intValue2: -1\n"
              "  intArray: [1, 2, 3] (3)\n"
              "  stringValue: \"hi\"\n"
              "  stringArray: [\"a\", \"b c\"] (2)\n"
              "  byteArray: [0a, ff] (2)\n"
              "calls served:\n"
              "  getTovraTestResult: 0\n"
              "  tovraTest: 2\n"
              "  tovraTestAsyn: 0\n"
              "  sendBTStatus: 1\n"
              "  stopTovraTest: 0\n"
              "  test: 0\n"
              "  setCommReq: 1\n"
              "  getCommReq: 2\n"
              "  tovraMsgExchange: 1\n");
    EXPECT_EQ(status, OK);
}

// The counterpart of the test above, before any call. It looks for pieces of the text instead of
// the whole, and covers the forms that appear only here: an error in place of a stopTovraTest
// result, and "none" in place of a stored request.
TEST_F(ChipServiceDump, AFreshServiceHasNoRequestAndAnswersAsItsMethodsDo) {
    status_t status = ::android::UNKNOWN_ERROR;
    const std::string text = dump({}, &status);
    EXPECT_EQ(status, OK);
    EXPECT_NE(text.find("  self-tests run: 0\n  self-test running: no\n  bluetooth: off\n"),
              std::string::npos)
            << text;
    EXPECT_NE(text.find("  getTovraTestResult: 0\n  tovraTest: 1\n"
                        "  stopTovraTest: service-specific error 3\n"),
              std::string::npos)
            << text;
    EXPECT_NE(text.find("stored request (setCommReq):\n  none\n"), std::string::npos) << text;
}

TEST_F(ChipServiceDump, ArgumentsChooseWhatIsShown) {
    int32_t result = 0;
    // One call makes a single counter non-zero, so a count shown against the wrong method would be
    // noticed.
    ASSERT_TRUE(chip->test(&result).isOk());
    const std::string counters =
            "calls served:\n"
            "  getTovraTestResult: 0\n"
            "  tovraTest: 0\n"
            "  tovraTestAsyn: 0\n"
            "  sendBTStatus: 0\n"
            "  stopTovraTest: 0\n"
            "  test: 1\n"
            "  setCommReq: 0\n"
            "  getCommReq: 0\n"
            "  tovraMsgExchange: 0\n";
    // --help wins over --counters even when it comes second. An unknown argument, the empty string
    // included, gives BAD_VALUE, yet the error line and the help are still written to the pipe. A
    // valid --counters before it shows no counters.
    const struct {
        std::vector<const char16_t*> args;
        status_t status;
        std::string text;
    } cases[] = {
            {{u"--counters"}, OK, counters},
            {{u"--help"}, OK, kHelp},
            {{u"--counters", u"--help"}, OK, kHelp},
            {{u"--bogus"},
             ::android::BAD_VALUE,
             std::string("unknown argument '--bogus'\n") + kHelp},
            {{u"--counters", u""},
             ::android::BAD_VALUE,
             std::string("unknown argument ''\n") + kHelp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        status_t status = ::android::UNKNOWN_ERROR;
        EXPECT_EQ(dump(c.args, &status), c.text);
        EXPECT_EQ(status, c.status);
    }
}

// The limits are 16 array elements and 64 string units. Both stored values are far beyond them,
// and the full lengths, 100000 and 70000, must still be printed.
TEST_F(ChipServiceDump, LongStoredArraysAndStringsAreShownByTheirStartAndTheirLength) {
    MsgPayload request;
    request.byteArray.assign(100000, 0x5a);
    request.stringValue = String16(std::u16string(70000, u'x'));
    int32_t result = 0;
    ASSERT_TRUE(chip->setCommReq(request, &result).isOk());
    status_t status = ::android::UNKNOWN_ERROR;
    const std::string text = dump({}, &status);
    EXPECT_EQ(status, OK);
    std::string shown = "  byteArray: [";
    // Builds the 16 elements with a separator before each but the first; the tail added afterwards
    // supplies the ellipsis and the real count.
    for (int i = 0; i < 16; ++i) {
        shown += i ? ", 5a" : "5a";
    }
    shown += ", ...] (100000)\n";
    EXPECT_NE(text.find(shown), std::string::npos) << text;
    EXPECT_NE(text.find("  stringValue: \"" + std::string(64, 'x') + "...\" (70000 units)\n"),
              std::string::npos)
            << text;
    // Bounds the whole dump, so an untruncated copy of either long value anywhere in the text
    // fails the test.
    EXPECT_LT(text.size(), 2048u);
}

// A reader that has gone makes the dump fail with EPIPE; SIGPIPE does not end the process.
TEST_F(ChipServiceDump, AReaderThatHasGoneFailsTheDumpWithoutSigpipe) {
    zvtest::Pipe pipe = zvtest::makePipe();
    ASSERT_TRUE(pipe.read.valid());
    // With the only read end closed, a write to the pipe gives EPIPE, and by default also raises
    // SIGPIPE, which ends the process.
    pipe.read.reset();
    EXPECT_EQ(binder->dump(pipe.write.get(), ::android::Vector<String16>()), -EPIPE);
    // Reaching this call shows that the process survived, and its success shows that the service
    // still answers after the failed dump.
    int32_t result = 0;
    EXPECT_TRUE(chip->test(&result).isOk());
}

}  // namespace

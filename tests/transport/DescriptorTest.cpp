// File descriptors carried between processes: a client's descriptors reach a service process
// and its reply's come back, one-way calls carry them too, a parcel carries up to its limit, a
// reply whose descriptor cannot be sent fails the call clearly, and frames whose descriptors do
// not match what they announce are refused with every descriptor closed.
#include <thread>

#include <binder/Parcel.h>

#include "Descriptors.h"
#include "RawFrame.h"
#include "TransportFixture.h"

namespace transport_test {
namespace {

using android::IBinder;
using android::OK;
using android::Parcel;
using android::sp;

constexpr const char* kName = "binderhost.test.ITestService/fds";
constexpr const char* kSocketFile = "binderhost.test.ITestService@fds.sock";

class DescriptorTest : public ServiceProcessTest {
  protected:
    sp<IBinder> serve(std::vector<std::string> extra = {}) {
        return ServiceProcessTest::serve(kName, std::move(extra));
    }
    static std::string readAll(int fd) {
        bool complete = false;
        const std::string text = zvtest::readToEnd(fd, &complete);
        EXPECT_TRUE(complete) << "the descriptor was not closed by its other holders";
        return text;
    }

    // A descriptor to send: its copies are the receiver's own.
    const zvtest::UniqueFd mNull{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
};

TEST_F(DescriptorTest, DescriptorsTravelBothWaysAndWithOneWayCalls) {
    sp<IBinder> binder = serve();
    ASSERT_TRUE(binder);
    // One-way calls have a connection of their own: opened before the count is taken.
    Parcel record;
    ASSERT_EQ(record.writeInt32(1), OK);
    ASSERT_EQ(binder->transact(kRecord, record, nullptr, IBinder::FLAG_ONEWAY), OK);
    const int before = openInService(binder);

    // The request's descriptor: the service writes on its copy.
    const std::vector<uint8_t> sent = {'t', 'o', ' ', 's', 'e', 'r', 'v', 'i', 'c', 'e'};
    {
        zvtest::Pipe pipe = zvtest::makePipe();
        Parcel data, reply;
        ASSERT_EQ(data.writeFileDescriptor(pipe.write.get()), OK);
        ASSERT_EQ(data.writeByteVector(sent), OK);
        ASSERT_EQ(binder->transact(kWriteToDescriptor, data, &reply), OK);
        EXPECT_EQ(reply.readInt32(), static_cast<int32_t>(sent.size()));
        pipe.write.reset();
        EXPECT_EQ(readAll(pipe.read.get()), std::string(sent.begin(), sent.end()));
    }
    // The reply's descriptor: adopted into the reply parcel, which owns it.
    {
        const std::vector<uint8_t> back(5000, 'r');
        Parcel data, reply;
        ASSERT_EQ(data.writeByteVector(back), OK);
        ASSERT_EQ(binder->transact(kReadableDescriptor, data, &reply), OK);
        ASSERT_EQ(reply.fileDescriptorCount(), 1u);
        const int fd = reply.readFileDescriptor();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(readAll(fd), std::string(back.begin(), back.end()));
    }
    // A one-way call carries its descriptor as a two-way one does.
    {
        zvtest::Pipe pipe = zvtest::makePipe();
        Parcel data;
        ASSERT_EQ(data.writeFileDescriptor(pipe.write.get()), OK);
        ASSERT_EQ(data.writeByteVector(sent), OK);
        ASSERT_EQ(binder->transact(kWriteToDescriptor, data, nullptr, IBinder::FLAG_ONEWAY), OK);
        pipe.write.reset();
        EXPECT_EQ(readAll(pipe.read.get()), std::string(sent.begin(), sent.end()));
    }
    EXPECT_TRUE(serviceBackTo(binder, before));
}

TEST_F(DescriptorTest, AParcelCarriesUpToItsLimitAndTheServiceClosesThemAll) {
    sp<IBinder> binder = serve();
    ASSERT_TRUE(binder);
    const int before = openInService(binder);
    const long mine = zvtest::openDescriptorCount();
    {
        Parcel data, reply;
        for (size_t i = 0; i < Parcel::kMaxFileDescriptors; ++i) {
            ASSERT_EQ(data.writeDupFileDescriptor(mNull.get()), OK) << i;
        }
        // A larger request cannot be built.
        EXPECT_EQ(data.writeDupFileDescriptor(mNull.get()), android::FDS_NOT_ALLOWED);
        ASSERT_EQ(binder->transact(kCountDescriptors, data, &reply), OK);
        EXPECT_EQ(reply.readInt32(), static_cast<int32_t>(Parcel::kMaxFileDescriptors));
    }
    EXPECT_EQ(zvtest::openDescriptorCount(), mine) << "the client kept copies of what it sent";
    EXPECT_TRUE(serviceBackTo(binder, before));
}

TEST_F(DescriptorTest, AReplyWhoseDescriptorCannotBeSentFailsTheCallAndTheServiceServesOn) {
    sp<IBinder> binder = serve();
    ASSERT_TRUE(binder);
    Parcel data, reply;
    EXPECT_EQ(binder->transact(kClosedDescriptor, data, &reply), android::FAILED_TRANSACTION);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(echo(binder), OK);
    // A request whose descriptor is closed before the call is not sent, and the connection
    // serves the next call.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Parcel closed;
    ASSERT_EQ(closed.writeFileDescriptor(fds[0]), OK);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(binder->transact(kCountDescriptors, closed, &reply), android::BAD_VALUE);
    EXPECT_EQ(echo(binder), OK);
    EXPECT_TRUE(binder->isBinderAlive());
}

TEST_F(DescriptorTest, FramesWhoseDescriptorsDoNotMatchAreRefusedAndLeaveNothingOpen) {
    sp<IBinder> good = serve({"--frame-deadline-ms", "200"});
    ASSERT_TRUE(good);
    const auto fds = [&](size_t n) { return std::vector<int>(n, mNull.get()); };
    const std::vector<uint8_t> one = raw::objectBytes(1);
    const std::vector<uint8_t> two = raw::objectBytes(2);

    struct Message {
        std::vector<uint8_t> bytes;
        size_t fds;
    };
    struct Case {
        const char* what;
        std::vector<Message> messages;
        bool rejected;   // counted as a malformed frame (else: a stall or a truncation)
        bool thenClose;  // the client goes away itself after writing
    };
    // A frame of 100000 payload bytes in two messages, the descriptors on the second.
    std::vector<uint8_t> large = raw::transaction(kEcho, std::vector<uint8_t>(100000, 7));
    const std::vector<uint8_t> largeRest(large.begin() + 1000, large.end());
    large.resize(1000);
    // Half of a frame that announces one object and brings it.
    std::vector<uint8_t> half = raw::transaction(kEcho, one, 0, raw::objectOffsets(1));
    half.resize(raw::kHeaderSize + 10);
    const Case cases[] = {
            {"descriptors where none were announced",
             {{raw::transaction(kEcho, one), 1}},
             true,
             false},
            {"announced, none sent", {{raw::transaction(kEcho, one, 0, {0}), 0}}, true, false},
            {"fewer than announced", {{raw::transaction(kEcho, two, 0, {0, 24}), 1}}, true, false},
            {"more than announced", {{raw::transaction(kEcho, two, 0, {0}), 2}}, true, false},
            {"an offset inside an object",
             {{raw::transaction(kEcho, two, 0, {4}), 1}},
             true,
             false},
            {"an unaligned offset", {{raw::transaction(kEcho, two, 0, {2}), 1}}, true, false},
            {"offsets out of order", {{raw::transaction(kEcho, two, 0, {24, 0}), 2}}, true, false},
            {"the same object twice", {{raw::transaction(kEcho, two, 0, {0, 0}), 2}}, true, false},
            {"an object past the payload",
             {{raw::transaction(kEcho, two, 0, {32}), 1}},
             true,
             false},
            {"an offset on bytes that are no object",
             {{raw::transaction(kEcho, std::vector<uint8_t>(48, 1), 0, {0}), 1}},
             true,
             false},
            {"descriptors on a later message", {{large, 0}, {largeRest, 1}}, true, false},
            {"descriptors on a watch", {{raw::header(raw::kWatch, 0, 0, 0), 1}}, true, false},
            {"one-way, unannounced",
             {{raw::transaction(kEcho, one, IBinder::FLAG_ONEWAY), 1}},
             true,
             false},
            {"cut short after its descriptors came, then gone", {{half, 1}}, false, true},
            {"stalled after its descriptors came", {{half, 1}}, false, false},
    };
    const int before = openInService(good);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ServiceStats statsBefore = stats(good);
        {
            auto raw = std::make_unique<RawConnection>(socketPath(kSocketFile));
            ASSERT_TRUE(raw->connected());
            ASSERT_TRUE(raw::readGreeting(*raw));
            for (const Message& m : c.messages) {
                ASSERT_TRUE(raw->writeWithDescriptors(m.bytes, fds(m.fds)));
            }
            if (c.thenClose) raw->close();
            // While the bad connection waits to be dropped, the good client is served.
            EXPECT_EQ(echo(good), OK);
            if (!c.thenClose) {
                EXPECT_TRUE(raw->waitForClose());
            }
        }
        if (c.rejected) {
            EXPECT_EQ(stats(good).rejected, statsBefore.rejected + 1);
        }
        EXPECT_TRUE(serviceBackTo(good, before));
    }
    EXPECT_EQ(echo(good), OK);
}

TEST_F(DescriptorTest, AServiceOutOfDescriptorsRefusesTheFrameWhoseDescriptorsItCannotTake) {
    // The kernel gives what fits and cuts the rest: the message is refused, what came closed.
    sp<IBinder> good = serve({"--fd-headroom", "8"});
    ASSERT_TRUE(good);
    const int before = openInService(good);
    const ServiceStats statsBefore = stats(good);
    {
        RawConnection raw(socketPath(kSocketFile));
        ASSERT_TRUE(raw.connected());
        ASSERT_TRUE(raw::readGreeting(raw));
        constexpr size_t kMany = 32;
        ASSERT_TRUE(raw.writeWithDescriptors(
                raw::transaction(kEcho, raw::objectBytes(kMany), 0, raw::objectOffsets(kMany)),
                std::vector<int>(kMany, mNull.get())));
        EXPECT_TRUE(raw.waitForClose());
    }
    EXPECT_EQ(stats(good).rejected, statsBefore.rejected + 1);
    EXPECT_TRUE(serviceBackTo(good, before));
    EXPECT_EQ(echo(good), OK);
}

}  // namespace
}  // namespace transport_test

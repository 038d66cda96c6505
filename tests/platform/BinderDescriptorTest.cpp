// Descriptors through the loopback binder, each way, and the dump transaction: a binder's dump
// reached through a real parcel, and requests that do not read as a dump request.
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <binder/Binder.h>
#include <binder/LoopbackBinder.h>
#include <binder/Parcel.h>
#include <utils/Errors.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Vector.h>

#include "Descriptors.h"

namespace {

using ::android::BAD_TYPE;
using ::android::BAD_VALUE;
using ::android::BBinder;
using ::android::IBinder;
using ::android::OK;
using ::android::Parcel;
using ::android::sp;
using ::android::status_t;
using ::android::String16;
using ::android::String8;
using ::android::UNEXPECTED_NULL;
using ::android::Vector;
using zvtest::isOpen;
using zvtest::makePipe;
using zvtest::openDescriptorCount;
using zvtest::Pipe;
using zvtest::readToEnd;

bool writeText(int fd, const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Code 1: writes "ping" into the descriptor of the request, and answers with a descriptor of
// its own pipe's writing end: that end itself, borrowed, or a duplicate the reply owns.
class PipeBinder : public BBinder {
  public:
    explicit PipeBinder(bool replyOwns) : mReplyOwns(replyOwns) {}

    Pipe pipe = makePipe();
    int received = -1;  // the descriptor the request held
    int answered = -1;  // the descriptor it put in the reply

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != 1) return BBinder::onTransact(code, data, reply, flags);
        received = data.readFileDescriptor();
        if (received < 0) return received;
        if (!writeText(received, "ping")) return BAD_VALUE;
        answered = mReplyOwns ? ::dup(pipe.write.get()) : pipe.write.get();
        return reply->writeFileDescriptor(answered, mReplyOwns);
    }

  private:
    const bool mReplyOwns;
};

TEST(LoopbackDescriptors, EachSideGetsDuplicatesThatItsParcelOwns) {
    enum class Reply { Separate, IntoTheRequest, OneWay };
    const struct {
        const char* name;
        Reply reply;
        bool replyOwns;
    } cases[] = {
            {"a reply of its own, the service lending its descriptor", Reply::Separate, false},
            {"a reply of its own, the service's reply owning it", Reply::Separate, true},
            {"the reply written into the request parcel", Reply::IntoTheRequest, true},
            {"one-way, the service lending its descriptor", Reply::OneWay, false},
            {"one-way, the discarded reply owning it", Reply::OneWay, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = openDescriptorCount();
        const sp<PipeBinder> service = sp<PipeBinder>::make(c.replyOwns);
        ASSERT_TRUE(service->pipe.read.valid());
        const sp<IBinder> binder = ::android::makeLoopbackBinder(service);
        Pipe caller = makePipe();
        ASSERT_TRUE(caller.read.valid());
        {
            Parcel data;
            Parcel separate;
            ASSERT_EQ(data.writeFileDescriptor(caller.write.get()), OK);
            Parcel* reply = c.reply == Reply::Separate         ? &separate
                            : c.reply == Reply::IntoTheRequest ? &data
                                                               : nullptr;
            const uint32_t flags = c.reply == Reply::OneWay ? uint32_t{IBinder::FLAG_ONEWAY} : 0u;
            ASSERT_EQ(binder->transact(1, data, reply, flags), OK);

            // The service wrote on a duplicate of the caller's descriptor, closed with its
            // request: the caller's pipe ends once the caller closes its own end.
            EXPECT_NE(service->received, caller.write.get());
            caller.write.reset();
            bool complete = false;
            EXPECT_EQ(readToEnd(caller.read.get(), &complete), "ping");
            EXPECT_TRUE(complete) << "a duplicate of the caller's writing end is still open";

            // The caller's reply holds a duplicate of the service's descriptor, never that one.
            if (reply) {
                reply->setDataPosition(0);
                const int fd = reply->readFileDescriptor();
                ASSERT_GE(fd, 0);
                EXPECT_NE(fd, service->answered);
                EXPECT_TRUE(writeText(fd, "pong"));
            }
            // The service's own descriptor: still open when it lent it, closed when its reply
            // owned it.
            EXPECT_EQ(isOpen(service->answered), !c.replyOwns);
        }
        // Every duplicate is closed with its parcel: the service's pipe ends with the caller's
        // words once the service closes its own end.
        service->pipe.write.reset();
        bool complete = false;
        EXPECT_EQ(readToEnd(service->pipe.read.get(), &complete),
                  c.reply == Reply::OneWay ? "" : "pong");
        EXPECT_TRUE(complete) << "a duplicate of the service's writing end is still open";
        service->pipe.read.reset();
        caller.read.reset();
        EXPECT_EQ(openDescriptorCount(), before);
    }
}

// Writes its arguments, one a line, into the descriptor, and answers with a chosen status.
class DumpingBinder : public BBinder {
  public:
    status_t answer = OK;
    int dumps = 0;

    status_t dump(int fd, const Vector<String16>& args) override {
        ++dumps;
        std::string text;
        for (const String16& arg : args) {
            text += String8(arg).c_str() + std::string("\n");
        }
        return writeText(fd, text) ? answer : BAD_VALUE;
    }
};

// Dump through the loopback: the text arrives on the caller's pipe, the arguments as given, the
// status as answered; a binder that does not dump writes nothing and answers OK.
TEST(DumpTransaction, DumpThroughTheLoopbackReachesTheObjectsDump) {
    const sp<DumpingBinder> dumping = sp<DumpingBinder>::make();
    const sp<BBinder> silent = sp<BBinder>::make();
    Vector<String16> args;
    args.add(String16(u"--all"));
    args.push_back(String16(u"\u00e9t\u00e9"));
    args.add(String16());
    const struct {
        const char* name;
        sp<BBinder> object;
        status_t answer;
        std::string text;
    } cases[] = {
            {"a binder that dumps", dumping, OK, "--all\n\xc3\xa9t\xc3\xa9\n\n"},
            {"a dump that fails", dumping, ::android::INVALID_OPERATION,
             "--all\n\xc3\xa9t\xc3\xa9\n\n"},
            {"a binder that does not dump", silent, OK, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = openDescriptorCount();
        dumping->answer = c.answer;
        Pipe pipe = makePipe();
        ASSERT_TRUE(pipe.read.valid());
        EXPECT_EQ(::android::makeLoopbackBinder(c.object)->dump(pipe.write.get(), args), c.answer);
        pipe.write.reset();
        bool complete = false;
        EXPECT_EQ(readToEnd(pipe.read.get(), &complete), c.text);
        EXPECT_TRUE(complete);
        pipe.read.reset();
        EXPECT_EQ(openDescriptorCount(), before);
    }
    EXPECT_EQ(dumping->dumps, 2);
}

// A DUMP_TRANSACTION whose request does not read as one fails with that read's status, and the
// object's dump is not called.
TEST(DumpTransaction, ARequestThatIsNotADumpRequestIsRefusedBeforeDump) {
    Pipe pipe = makePipe();
    ASSERT_TRUE(pipe.read.valid());
    Parcel good;
    ASSERT_EQ(::android::writeDumpRequest(&good, pipe.write.get(), Vector<String16>()), OK);
    const struct {
        const char* name;
        std::function<void(Parcel*)> build;
        status_t expected;
    } cases[] = {
            {"an empty request", [](Parcel*) {}, BAD_TYPE},
            {"the bytes of a request without its descriptor",
             [&](Parcel* p) { ASSERT_EQ(p->setData(good.data(), good.dataSize()), OK); }, BAD_TYPE},
            {"no argument count",
             [&](Parcel* p) { ASSERT_EQ(p->writeFileDescriptor(pipe.write.get()), OK); },
             ::android::NOT_ENOUGH_DATA},
            {"a negative argument count",
             [&](Parcel* p) {
                 ASSERT_EQ(p->writeFileDescriptor(pipe.write.get()), OK);
                 ASSERT_EQ(p->writeInt32(-1), OK);
             },
             UNEXPECTED_NULL},
            {"more arguments than the data holds",
             [&](Parcel* p) {
                 ASSERT_EQ(p->writeFileDescriptor(pipe.write.get()), OK);
                 ASSERT_EQ(p->writeInt32(1000), OK);
             },
             BAD_VALUE},
            {"a null argument",
             [&](Parcel* p) {
                 ASSERT_EQ(p->writeFileDescriptor(pipe.write.get()), OK);
                 ASSERT_EQ(p->writeInt32(1), OK);
                 ASSERT_EQ(p->writeInt32(-1), OK);
             },
             UNEXPECTED_NULL},
    };
    const sp<DumpingBinder> binder = sp<DumpingBinder>::make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel data;
        c.build(&data);
        Parcel reply;
        EXPECT_EQ(binder->transact(IBinder::DUMP_TRANSACTION, data, &reply), c.expected);
        EXPECT_EQ(reply.dataSize(), 0u);
    }
    EXPECT_EQ(binder->dumps, 0);
}

}  // namespace

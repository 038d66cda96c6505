// The death-handling example of the mock's header, as a client's unit test runs it.
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <binder/LoopbackBinder.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/testing/MockZvChipSrvTovra.h>

namespace {

using ::android::binder::Status;
using ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::MockZvChipSrvTovra;

// The client under test: holds the chip service and looks it up again when it dies.
class ChipClient : public android::IBinder::DeathRecipient {
  public:
    explicit ChipClient(std::function<android::sp<android::IBinder>()> lookup)
        : mLookup(std::move(lookup)) {}
    void connect() {
        const android::sp<android::IBinder> binder = mLookup();
        if (binder && binder->linkToDeath(this) != android::OK) return;
        std::lock_guard<std::mutex> lock(mLock);
        mChip = IZvChipSrvTovra::asInterface(binder);
    }
    android::sp<IZvChipSrvTovra> chip() {
        std::lock_guard<std::mutex> lock(mLock);
        return mChip;
    }
    void binderDied(const android::wp<android::IBinder>&) override { connect(); }

  private:
    const std::function<android::sp<android::IBinder>()> mLookup;
    std::mutex mLock;
    android::sp<IZvChipSrvTovra> mChip;
};

TEST(ChipClient, LooksTheServiceUpAgainWhenItDies) {
    auto mock = android::sp<MockZvChipSrvTovra>::make();
    std::vector<android::sp<android::IBinder>> served;  // each lookup's binder
    auto client = android::sp<ChipClient>::make([&] {
        served.push_back(android::makeLoopbackBinder(mock));
        return served.back();
    });
    client->connect();
    const android::sp<IZvChipSrvTovra> before = client->chip();
    ASSERT_EQ(android::killLoopbackBinder(served[0]), android::OK);
    EXPECT_EQ(served.size(), 2u);  // binderDied has run and looked the service up again
    EXPECT_CALL(*mock, test(testing::_)).WillOnce(testing::Return(Status::ok()));
    int32_t result = 0;
    EXPECT_TRUE(client->chip()->test(&result).isOk());
    // The proxy of the dead binder fails as one of a dead service does.
    EXPECT_EQ(before->test(&result).transactionError(), android::DEAD_OBJECT);
}

}  // namespace

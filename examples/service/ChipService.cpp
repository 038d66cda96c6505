#include "ChipService.h"

#include <algorithm>

using ::android::binder::Status;

namespace zvexample {

// Bit i of the result is set when self-test stage i passed; this chip passes all four once a
// test has run.
Status ChipService::getTovraTestResult(int32_t* result) {
    std::lock_guard<std::mutex> lock(mLock);
    *result = mTestsRun > 0 ? 0b1111 : 0;
    return Status::ok();
}

Status ChipService::tovraTest(int32_t* result) {
    std::lock_guard<std::mutex> lock(mLock);
    mTestRunning = true;
    *result = ++mTestsRun;
    return Status::ok();
}

Status ChipService::tovraTestAsyn(std::string* result) {
    std::lock_guard<std::mutex> lock(mLock);
    mTestRunning = true;
    ++mTestsRun;
    *result = "self-test " + std::to_string(mTestsRun) + " started";
    return Status::ok();
}

Status ChipService::sendBTStatus(bool btStatus, int32_t* result) {
    std::lock_guard<std::mutex> lock(mLock);
    *result = mBluetoothOn == btStatus ? 0 : 1;  // 1: the state changed
    mBluetoothOn = btStatus;
    return Status::ok();
}

Status ChipService::stopTovraTest(int32_t* result) {
    std::lock_guard<std::mutex> lock(mLock);
    if (!mTestRunning) {
        return Status::fromServiceSpecificError(ERROR_NOT_RUNNING, "no self-test is running");
    }
    mTestRunning = false;
    *result = mTestsRun;
    return Status::ok();
}

Status ChipService::test(int32_t* result) {
    *result = 42;
    return Status::ok();
}

Status ChipService::setCommReq(const MsgPayload& request, int32_t* result) {
    std::lock_guard<std::mutex> lock(mLock);
    mLastRequest = request;
    mHasRequest = true;
    *result = static_cast<int32_t>(request.byteArray.size());
    return Status::ok();
}

Status ChipService::getCommReq(int32_t selector, MsgPayload* response) {
    std::lock_guard<std::mutex> lock(mLock);
    if (selector != 0) {
        return Status::fromServiceSpecificError(ERROR_BAD_SELECTOR, "only selector 0 exists");
    }
    if (!mHasRequest) return Status::fromServiceSpecificError(ERROR_NO_REQUEST, "no request yet");
    *response = mLastRequest;
    return Status::ok();
}

// Answers a message with its mirror image: values swapped and arrays reversed.
Status ChipService::tovraMsgExchange(const MsgPayload& request, MsgPayload* response) {
    response->intValue1 = request.intValue2;
    response->intValue2 = request.intValue1;
    response->intArray.assign(request.intArray.rbegin(), request.intArray.rend());
    response->stringValue = request.stringValue;
    response->stringArray.assign(request.stringArray.rbegin(), request.stringArray.rend());
    response->byteArray.assign(request.byteArray.rbegin(), request.byteArray.rend());
    return Status::ok();
}

}  // namespace zvexample

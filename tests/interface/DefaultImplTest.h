// The default-implementation slot is process-wide: every test that may register one derives its
// fixture from this, which starts with the slot empty and empties it again afterwards.
#pragma once

#include <gtest/gtest.h>

#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>

namespace zvtest {

class DefaultImplTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra::getDefaultImpl(),
                  nullptr);
    }
    // setDefaultImpl cannot clear the slot; a test can.
    void TearDown() override {
        ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra::default_impl = nullptr;
    }
};

}  // namespace zvtest

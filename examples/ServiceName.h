// The service name that the examples' --instance option stands for.
#pragma once

#include <string>

#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>

namespace zvexample {

// The instance a device's manifest declares and the examples use by default.
inline constexpr char kDefaultInstance[] = "default";

// A bare instance ("default") names the interface's service "<descriptor>/<instance>"; anything
// with a '/' is taken as a full service name.
inline std::string serviceName(const std::string& instance) {
    if (instance.find('/') != std::string::npos) return instance;
    return std::string(
                   ::android::String8(
                           ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra::descriptor)
                           .c_str()) +
           "/" + instance;
}

}  // namespace zvexample

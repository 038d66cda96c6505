// The instance that the examples' --instance option stands for by default; the service name it
// makes is IZvChipSrvTovra::instanceName(instance).
#pragma once

namespace zvexample {

// The instance a device's manifest declares and the examples use by default.
inline constexpr char kDefaultInstance[] = "default";

}  // namespace zvexample

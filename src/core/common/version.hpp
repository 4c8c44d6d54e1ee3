// The project's version, set once in the top-level CMakeLists.txt and shared by both programs.
#pragma once

#include <string_view>

namespace orvane {

inline constexpr std::string_view kVersion = ORVANE_VERSION;

}  // namespace orvane

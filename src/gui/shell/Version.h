// The program's title, version and build as the splash and the About box show them.
#pragma once

namespace zp::gui {
inline constexpr const char* kProgramTitle = "Tarnwex ZelvaPost";
inline constexpr const char* kVersionText = "Version 3.0";
inline constexpr const char* kBuildText = "(Build 855)";
}  // namespace zp::gui

#pragma once
// The software version the banner and the system page show.
inline constexpr const char* VERSION = "2.1.2";

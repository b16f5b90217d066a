#pragma once

// Shared by the library and the guard program, so kept free of anything but the C library.

#include <string>

namespace morvel::browser::detail {

// The folder the browser made in the temp folder for the profile's singleton socket, or "" while
// the profile has none. A browser killed before its shutdown ends leaves that folder behind.
std::string singletonFolderOf(const std::string& profileDir);

// Removes such a folder if it is still there as the browser left it. Best effort.
void removeSingletonFolder(const std::string& folder) noexcept;

// Removes a profile folder and its singleton folder. Never throws; best effort.
void removeProfile(const std::string& profileDir) noexcept;

} // namespace morvel::browser::detail

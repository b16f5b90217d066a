#pragma once

// Shared by the library and the guard program, so kept to the C library and core/.

#include <string>

namespace morvel::browser::detail {

// The folder the browser made in the temp folder for the profile's singleton socket, or "" while
// the profile has none. A browser killed before its shutdown ends leaves that folder behind.
std::string singletonFolderOf(const std::string& profileDir);

// Removes such a folder if it is still there as the browser left it. Best effort.
void removeSingletonFolder(const std::string& folder) noexcept;

// For a kept profile no browser runs on any more: removes the singleton links a killed browser
// left in it, and their folder in the temp folder. Best effort.
void clearSingleton(const std::string& profileDir) noexcept;

// Removes a profile folder and its singleton folder. Never throws; best effort.
void removeProfile(const std::string& profileDir) noexcept;

} // namespace morvel::browser::detail

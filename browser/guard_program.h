#pragma once

// The guard executable, built alongside the library and embedded into it.

#include <cstddef>

namespace morvel::browser {
extern const unsigned char kGuardProgram[];
extern const std::size_t kGuardProgramSize;
} // namespace morvel::browser

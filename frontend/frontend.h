#pragma once

#include "shell/shell.h"

namespace morvel::frontend {

// The built page tree (frontend/, frontend/dist/, frontend/dist/index.html,
// frontend/dist/assets/index-<hash>.js), embedded at build time.
shell::EmbeddedTree pageTree();

} // namespace morvel::frontend

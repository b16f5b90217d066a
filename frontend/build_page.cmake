# Builds the page tree and embeds it as C++, with nothing but CMake.
#   cmake -DSOURCE_DIR=<frontend sources> -DOUT_DIR=<frontend build dir> -P build_page.cmake
# Writes OUT_DIR/dist/index.html, OUT_DIR/dist/assets/index-<hash>.js and OUT_DIR/page_tree.cpp.

foreach(var SOURCE_DIR OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_page.cmake needs -D${var}=...")
  endif()
endforeach()

set(dist "${OUT_DIR}/dist")
set(module_source "${SOURCE_DIR}/bridge.js")

# The module's name follows its content, so a changed module is never served from a stale cache.
file(SHA256 "${module_source}" module_sha)
string(SUBSTRING "${module_sha}" 0 8 module_hash)
set(module_name "index-${module_hash}.js")

file(GLOB stale "${dist}/assets/index-*.js")
if(stale)
  file(REMOVE ${stale})
endif()
file(MAKE_DIRECTORY "${dist}/assets")
file(COPY_FILE "${module_source}" "${dist}/assets/${module_name}")

set(source_tag [[src="./bridge.js"]])
set(built_tag "src=\"/assets/${module_name}\"")
file(READ "${SOURCE_DIR}/index.html" page)
string(FIND "${page}" "${source_tag}" first)
string(FIND "${page}" "${source_tag}" last REVERSE)
if(first EQUAL -1 OR NOT first EQUAL last)
  message(FATAL_ERROR "index.html must load the module exactly once with ${source_tag}")
endif()
string(REPLACE "${source_tag}" "${built_tag}" page "${page}")
file(WRITE "${dist}/index.html" "${page}")

# Bytes as "\xNN" escapes, 32 to a line; escapes keep any content (quotes, NULs, ")") intact.
function(cxx_literal file out)
  file(READ "${file}" hex HEX)
  string(REPEAT "[0-9a-f]" 64 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(REGEX REPLACE "\n$" "" hex "${hex}")
  string(REPLACE "\n" "\"\n    \"" hex "${hex}")
  file(SIZE "${file}" size)
  set(${out} "std::string_view(\n    \"${hex}\",\n    ${size})" PARENT_SCOPE)
endfunction()

cxx_literal("${dist}/index.html" page_literal)
cxx_literal("${dist}/assets/${module_name}" module_literal)

set(cpp [=[// Generated from the page sources by build_page.cmake; do not edit.
#include "frontend/frontend.h"

namespace morvel::frontend {
namespace {

constexpr shell::EmbeddedFile kTree[] = {
    {"frontend/", {}},
    {"frontend/dist/", {}},
    {"frontend/dist/assets/", {}},
    {"frontend/dist/index.html", @page_literal@},
    {"frontend/dist/assets/@module_name@", @module_literal@},
};

} // namespace

shell::EmbeddedTree pageTree() { return kTree; }

} // namespace morvel::frontend
]=])
string(CONFIGURE "${cpp}" cpp @ONLY)
file(WRITE "${OUT_DIR}/page_tree.cpp" "${cpp}")

# Builds the page tree and embeds it as C++, with nothing but CMake.
#   cmake -DSOURCE_DIR=<frontend sources> -DMETHODS_FILE=<app/methods.def>
#         -DEVENTS_FILE=<app/events.def> -DOUT_DIR=<frontend build dir> -P build_page.cmake
# Writes OUT_DIR/dist/index.html (page/index.html with its style and scripts put in its
# placeholders), OUT_DIR/dist/assets/index-<hash>.js (the bridge module, a member for each method
# of METHODS_FILE and the names of EVENTS_FILE's events) and OUT_DIR/page_tree.cpp.

foreach(var SOURCE_DIR METHODS_FILE EVENTS_FILE OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_page.cmake needs -D${var}=...")
  endif()
endforeach()

set(page_dir "${SOURCE_DIR}/page")
set(dist "${OUT_DIR}/dist")

# The bridge module: one forwarding function per line of the methods file, which the C++ side
# reads as an X-macro. Lines it cannot read stop the build rather than lose a method.
file(STRINGS "${METHODS_FILE}" method_lines)
set(functions "")
set(names "")
set(previous "")
foreach(line IN LISTS method_lines)
  if(line MATCHES "^[ \t]*(//.*)?$")
    continue()
  endif()
  if(NOT line MATCHES "^MORVEL_METHOD\\(([A-Za-z_][A-Za-z0-9_]*), ([0-9]+)\\)$")
    message(FATAL_ERROR "${METHODS_FILE}: not a MORVEL_METHOD(Name, parameters) line: ${line}")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(count "${CMAKE_MATCH_2}")
  if(NOT previous STREQUAL "" AND NOT previous STRLESS name)
    message(FATAL_ERROR "${METHODS_FILE}: ${name} must come before ${previous}, once")
  endif()
  set(previous "${name}")
  set(args "")
  if(count GREATER 0)
    foreach(i RANGE 1 ${count})
      list(APPEND args "arg${i}")
    endforeach()
  endif()
  list(JOIN args ", " args)
  if(NOT names STREQUAL "")
    string(APPEND functions "\n\n")
    string(APPEND names ", ")
  endif()
  string(APPEND functions
         "function ${name}(${args}) {\n  return window.morvel.bindings.App.${name}(${args});\n}")
  string(APPEND names "${name}")
endforeach()
if(names STREQUAL "")
  message(FATAL_ERROR "${METHODS_FILE} lists no method")
endif()
# The events' names, read from the same kind of list as the C++ side's.
file(STRINGS "${EVENTS_FILE}" event_lines)
set(events "")
foreach(line IN LISTS event_lines)
  if(line MATCHES "^[ \t]*(//.*)?$")
    continue()
  endif()
  if(NOT line MATCHES "^MORVEL_EVENT\\([A-Za-z]+, (\"[a-z:]+\"), \"[A-Za-z ]*\"\\)$")
    message(FATAL_ERROR "${EVENTS_FILE}: not a MORVEL_EVENT(Name, \"name\", \"fields\") line: ${line}")
  endif()
  if(NOT events STREQUAL "")
    string(APPEND events ", ")
  endif()
  string(APPEND events "${CMAKE_MATCH_1}")
endforeach()
file(READ "${page_dir}/bridge.js.in" module)
string(REPLACE "@methods@" "${functions}" module "${module}")
string(REPLACE "@method_names@" "${names}" module "${module}")
string(REPLACE "@event_names@" "${events}" module "${module}")

# The module's name follows its content, so a changed module is never served from a stale cache.
string(SHA256 module_sha "${module}")
string(SUBSTRING "${module_sha}" 0 8 module_hash)
set(module_name "index-${module_hash}.js")

file(GLOB stale "${dist}/assets/index-*.js")
if(stale)
  file(REMOVE ${stale})
endif()
file(MAKE_DIRECTORY "${dist}/assets")
file(WRITE "${dist}/assets/${module_name}" "${module}")

# The one served page: the markup with each @file@ placeholder replaced by that file of page/,
# indented as the placeholder is, so the page stays one file with inline style and script.
file(READ "${page_dir}/index.html" page)
set(placeholders "@style.css@" "@bridge.js@" "@texts.js@" "@controller.js@")
string(REGEX MATCHALL "@[A-Za-z0-9_.]+@" found "${page}")
if(NOT found STREQUAL placeholders)
  list(JOIN placeholders " " want)
  list(JOIN found " " found)
  message(FATAL_ERROR "page/index.html must hold the placeholders ${want} in that order, once "
                      "each; it holds ${found}")
endif()

string(REPLACE "@bridge.js@" "/assets/${module_name}" page "${page}")

foreach(part style.css texts.js controller.js)
  string(REPLACE "." "\\." token "@${part}@")
  if(NOT page MATCHES "\n( *)${token}\n")
    message(FATAL_ERROR "page/index.html: @${part}@ must stand alone on its line")
  endif()
  set(indent "${CMAKE_MATCH_1}")
  file(READ "${page_dir}/${part}" content)
  if(NOT content MATCHES "\n$")
    string(APPEND content "\n")
  endif()
  # Indent every line but the empty ones, then drop the newline the placeholder's line keeps.
  string(REGEX REPLACE "\n([^\n])" "\n${indent}\\1" content "\n${content}")
  string(LENGTH "${content}" length)
  math(EXPR length "${length} - 2")
  string(SUBSTRING "${content}" 1 ${length} content)
  string(REPLACE "${indent}@${part}@" "${content}" page "${page}")
endforeach()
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

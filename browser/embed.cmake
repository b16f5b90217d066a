# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -P embed.cmake
# Writes the guard executable's bytes as a C++ array.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
     "#include \"browser/guard_program.h\"\n"
     "namespace morvel::browser {\n"
     "const unsigned char kGuardProgram[] = {\n${bytes}\n};\n"
     "const std::size_t kGuardProgramSize = ${size};\n"
     "} // namespace morvel::browser\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

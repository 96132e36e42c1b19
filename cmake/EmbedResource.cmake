# Writes one file as a C++ byte array registered as a resource of the module it is linked into.
#   cmake -DIN=<file> -DOUT=<cpp> -DTYPE=<C++ expression> -DNAME=<C++ expression> -P EmbedResource.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
if(digits EQUAL 0)
  set(bytes "0")
  set(size "0")
else()
  string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
  math(EXPR size "${digits} / 2")
endif()
file(WRITE "${OUT}" "// Made from ${IN}; do not edit.
#include \"platform/resources/DataResource.h\"

namespace {
alignas(8) const win::BYTE kBytes[] = {${bytes}};
const win::DataResource kResource(${TYPE}, ${NAME}, kBytes, ${size});
}  // namespace
")

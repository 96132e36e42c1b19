# One library per source folder, static unless SHARED is given (an interface library for a
# folder of headers only). Every .cpp under the folder belongs to the library, except
# Name_test.cpp files, which make up its test executable.
#
# Subfolders named by EXCLUDE are libraries of their own.
#
# A shared library's LAZY libraries (imported targets of pkg-config modules) lend their headers
# and are not linked: their functions are reached through trampolines (tools/lazy_imports.py,
# platform/rt/LazyImports.h) that load a library at the first call of one of its functions, so a
# program that never calls them never loads them. The library's objects are then built as the
# object library <target>_objects. Elsewhere than on x86-64 they are linked as usual.
#
#   kes_add_library(<target> <folder under src/> [SHARED] [EXCLUDE <subfolders...>]
#                   [LIBS <libs...>] [LAZY <libs...>] [TEST_LIBS <libs...>])
function(kes_add_library name dir)
  cmake_parse_arguments(A "SHARED" "" "EXCLUDE;LIBS;LAZY;TEST_LIBS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp)
  foreach(sub IN LISTS A_EXCLUDE)
    list(FILTER all EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/src/${dir}/${sub}/")
  endforeach()
  set(srcs)
  set(tests)
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()
  # A folder of headers only makes an interface library.
  set(scope PUBLIC)
  if(NOT srcs)
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  elseif(A_SHARED AND A_LAZY AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    kes_add_lazy_shared_library(${name} SOURCES ${srcs} LIBS ${A_LIBS} LAZY ${A_LAZY})
  elseif(A_SHARED)
    add_library(${name} SHARED ${srcs})
    list(APPEND A_LIBS ${A_LAZY})
  else()
    add_library(${name} STATIC ${srcs})
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} ${scope} ${A_LIBS})
  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} kes_testsupport ${A_TEST_LIBS}
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    kes_test_precompiled_headers(${name}_tests)
  endif()
endfunction()

# The shared library <target> of the objects of SOURCES (the object library <target>_objects)
# and the trampolines of the LAZY libraries' functions that those objects call. The LAZY targets'
# include folders and compile options go with the objects, publicly; their libraries are not linked.
function(kes_add_lazy_shared_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LAZY" ${ARGN})
  add_library(${name}_objects OBJECT ${A_SOURCES})
  target_include_directories(${name}_objects PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name}_objects PUBLIC ${A_LIBS})
  target_compile_definitions(${name}_objects PRIVATE KES_LAZY_IMPORTS)
  set(files)
  foreach(lazy IN LISTS A_LAZY)
    target_include_directories(${name}_objects SYSTEM PUBLIC $<TARGET_PROPERTY:${lazy},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_options(${name}_objects PUBLIC $<TARGET_PROPERTY:${lazy},INTERFACE_COMPILE_OPTIONS>)
    get_target_property(libs ${lazy} INTERFACE_LINK_LIBRARIES)
    list(APPEND files ${libs})
  endforeach()
  list(REMOVE_DUPLICATES files)
  set(out ${PROJECT_BINARY_DIR}/generated/${name}_lazy_imports.c)
  add_custom_command(OUTPUT ${out}
                     COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/lazy_imports.py ${out} ${CMAKE_NM}
                             ${CMAKE_READELF} --libs ${files} --objects $<TARGET_OBJECTS:${name}_objects>
                     DEPENDS ${PROJECT_SOURCE_DIR}/tools/lazy_imports.py $<TARGET_OBJECTS:${name}_objects> ${files}
                     COMMENT "Trampolines of the libraries ${name} loads at first use" COMMAND_EXPAND_LISTS VERBATIM)
  add_library(${name} SHARED ${out})
  target_link_libraries(${name} PUBLIC ${name}_objects)
endfunction()

# Test executables share one precompiled header of GoogleTest and the standard library, made
# once by kes_test_pch: GoogleTest alone is about a second of every test unit's compile, and the
# header cuts the test units' compile time by about a quarter. It holds only headers that define
# no macros of the Windows kind. A target with compile definitions of its own still uses it (gcc
# takes a header made without them); one built with other compile options falls back to reading
# the headers, which -Winvalid-pch reports.
#
#   kes_test_precompiled_headers(<test executable>)
function(kes_test_precompiled_headers target)
  if(NOT TARGET kes_test_pch)
    set(main ${PROJECT_BINARY_DIR}/generated/kes_test_pch.cpp)
    file(WRITE ${main} "int main() { return 0; }\n")
    add_executable(kes_test_pch EXCLUDE_FROM_ALL ${main})
    # The definitions and options every test executable has: kes_testsupport's, GoogleTest's, and
    # -pthread (it defines _REENTRANT) from the platform's pkg-config libraries.
    target_compile_definitions(kes_test_pch PRIVATE
                               $<TARGET_PROPERTY:kes_testsupport,INTERFACE_COMPILE_DEFINITIONS>)
    target_compile_options(kes_test_pch PRIVATE -pthread)
    target_link_libraries(kes_test_pch PRIVATE GTest::gmock GTest::gtest)
    target_precompile_headers(kes_test_pch PRIVATE
      <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring>
      <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <sstream> <string>
      <thread> <vector>)
  endif()
  target_precompile_headers(${target} REUSE_FROM kes_test_pch)
  # gcc 12 loses the system-header mark of libstdc++ code read from a precompiled header, and
  # then reports its own false bounds findings in std::string's inlined copies.
  target_compile_options(${target} PRIVATE
                         $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds -Wno-restrict -Wno-stringop-overflow
                                                  -Wno-stringop-overread>)
endfunction()

# Every file under <folder> becomes a resource of the target's module, as a byte array compiled
# in: <folder>/<type>/<name>.<extension>. The types bitmap, icon, cursor and rcdata are the
# standard ones, other folder names are custom types; a name of digits is an id. An .ico or .cur
# file is kept whole, as the icon or cursor group of that name (RT_GROUP_ICON, RT_GROUP_CURSOR),
# which LoadIconW, LoadCursorW and LoadImageW read.
#
#   kes_add_resources(<target> <folder>)
function(kes_add_resources target folder)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*)
  set(standard bitmap 2 icon 14 cursor 12 rcdata 10)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel ${folder} ${f})
    if(NOT rel MATCHES "^([^/]+)/([^/]+)$")
      message(FATAL_ERROR "resource ${f}: not <type>/<name>.<extension>")
    endif()
    set(kind ${CMAKE_MATCH_1})
    get_filename_component(stem ${CMAKE_MATCH_2} NAME_WE)
    string(TOLOWER ${kind} lower)
    list(FIND standard ${lower} at)
    if(at GREATER_EQUAL 0)
      math(EXPR at "${at} + 1")
      list(GET standard ${at} id)
      set(type "win::MAKEINTRESOURCEW(${id})")
    elseif(kind MATCHES "^[A-Za-z0-9_]+$")
      set(type "u\"${kind}\"")
    else()
      message(FATAL_ERROR "resource ${f}: type folder names are letters, digits and _")
    endif()
    if(stem MATCHES "^[0-9]+$")
      set(name "win::MAKEINTRESOURCEW(${stem})")
    elseif(stem MATCHES "^[A-Za-z0-9_]+$")
      set(name "u\"${stem}\"")
    else()
      message(FATAL_ERROR "resource ${f}: names are letters, digits and _")
    endif()
    string(MAKE_C_IDENTIFIER "${rel}" ident)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/resources/${target}/${ident}.cpp)
    add_custom_command(OUTPUT ${out}
                       COMMAND ${CMAKE_COMMAND} -DIN=${f} -DOUT=${out} -DTYPE=${type} -DNAME=${name}
                               -P ${PROJECT_SOURCE_DIR}/cmake/EmbedResource.cmake
                       DEPENDS ${f} ${PROJECT_SOURCE_DIR}/cmake/EmbedResource.cmake
                       COMMENT "Resource ${rel} of ${target}" VERBATIM)
    target_sources(${target} PRIVATE ${out})
  endforeach()
endfunction()

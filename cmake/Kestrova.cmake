# One library per source folder, static unless SHARED is given (an interface library for a
# folder of headers only). Every .cpp under the folder belongs to the library, except
# Name_test.cpp files, which make up its test executable.
#
# Subfolders named by EXCLUDE are libraries of their own.
#
#   kes_add_library(<target> <folder under src/> [SHARED] [EXCLUDE <subfolders...>]
#                   [LIBS <libs...>] [TEST_LIBS <libs...>])
function(kes_add_library name dir)
  cmake_parse_arguments(A "SHARED" "" "EXCLUDE;LIBS;TEST_LIBS" ${ARGN})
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
  elseif(A_SHARED)
    add_library(${name} SHARED ${srcs})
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
  endif()
endfunction()

# Helpers shared by every folder: one line adds a library, a test or a fuzz target.

set(LUMIGRADE_WARNINGS -Wall -Wextra -Werror)
# GCC 12 reports false -Wrestrict overlaps inside std::string at -O2 and above (GCC bug
# 105329); it stays a warning there instead of failing optimised builds.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND LUMIGRADE_WARNINGS -Wno-error=restrict)
endif()

# A batched source is an included file to the compiler, which then takes its own types of the
# anonymous namespace for a header's.
if(LUMIGRADE_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND LUMIGRADE_WARNINGS $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# Our own code gets the strict warnings; third-party headers come in as system headers.
function(lg_strict target)
  target_compile_options(${target} PRIVATE ${LUMIGRADE_WARNINGS})
endfunction()

# Test, fuzz and seed programs are linked as fixed-address executables: the sanitizers' many
# static records then need no run-time relocation, which made each program a third larger and
# slowed the start of every test process. The shipped program stays position independent.
function(lg_test_program target)
  target_link_options(${target} PRIVATE -no-pie)
  if(LUMIGRADE_SANITIZE)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-Og>)
  endif()
endfunction()

# lg_add_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [HEADERS ...])
# One library per source folder (static; shared in the test build, LUMIGRADE_SHARED_LIBS). Headers listed under HEADERS are compiled alone
# in a test translation unit each, so a header that misses an include fails the build.
function(lg_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;HEADERS" ${ARGN})
  add_library(${name} ${LUMIGRADE_LIBRARY_KIND} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # A program links every library below the ones it names, as it does with static archives:
  # the shared objects of the test build leave their symbols to the program's link.
  if(LUMIGRADE_SHARED_LIBS)
    foreach(dep IN LISTS ARG_PRIVATE_DEPS)
      target_link_libraries(${name} INTERFACE $<LINK_ONLY:${dep}>)
    endforeach()
  endif()
  lg_strict(${name})
  # The sanitizer build compiles the libraries at -Og: the image passes that the known-truth
  # tests run over whole test images are then several times faster than at -O0, for an eighth
  # more compile time (-O1 cost twice -O0's compile time and ran them hardly faster). The
  # sanitizers check the same code; the test programs get -Og as well (lg_test_program).
  if(LUMIGRADE_SANITIZE)
    target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-Og>)
  endif()
  if(ARG_HEADERS)
    set_property(GLOBAL APPEND PROPERTY LUMIGRADE_PUBLIC_HEADERS ${ARG_HEADERS})
    set_property(GLOBAL APPEND PROPERTY LUMIGRADE_HEADER_LIBS ${name})
  endif()
endfunction()

# lg_add_test(<name> SOURCES ... DEPS ... [LABELS ...] [CASE_PROCESS_SUITES ...])
# A GoogleTest program; each test suite is registered with CTest (each case of the suites
# named under CASE_PROCESS_SUITES, which need a fresh process per case). Tests never touch the
# real home: the program itself points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and TMPDIR into
# the build tree before main (tests/support/TestEnvironment.cpp), under ctest or by hand.
function(lg_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;CASE_PROCESS_SUITES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  lg_test_program(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  lg_strict(${name})
  set(home ${PROJECT_BINARY_DIR}/test-home/${name})
  file(MAKE_DIRECTORY ${home}/data ${home}/config ${home}/tmp)
  # A CTest ENVIRONMENT list set by the listing script would lose its separators, so
  # the program sets them itself before main (and so also when it is run by hand).
  # The program's own folder comes from a generated definition of LgTestHome(), not from a
  # compile definition: then every test translation unit compiles with the same flags and
  # all test programs share one precompiled header (lg_test_pch, tests/CMakeLists.txt).
  set(home_source ${CMAKE_CURRENT_BINARY_DIR}/${name}_home.cpp)
  file(CONFIGURE OUTPUT ${home_source}
       CONTENT "#include \"support/TestHome.h\"\nconst char* LgTestHome() { return \"${home}\"; }\n")
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/TestEnvironment.cpp ${home_source})
  target_compile_definitions(${name} PRIVATE LG_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # The shared header is a C++ one: a program with C sources compiles without it.
  list(FILTER ARG_SOURCES INCLUDE REGEX "\\.c$")
  if(TARGET lg_test_pch AND NOT ARG_SOURCES)
    target_precompile_headers(${name} REUSE_FROM lg_test_pch)
  endif()
  # Position-independent code as Qt asks of its users, so that every test program compiles
  # alike, whatever it links.
  target_compile_options(${name} PRIVATE -fPIC)
  # One CTest test per test suite, listed from the program once it is linked
  # (cmake/LgSuiteTests.cmake). Labels are set by a script that ctest runs after the listed
  # tests are added.
  set(suite_tests ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  string(REPLACE ";" "," case_process_suites "${ARG_CASE_PROCESS_SUITES}")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${name}> -D TEST_PROGRAM=${name}
            -D TEST_WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} -D CTEST_FILE=${suite_tests}
            -D TEST_LIST=${name}_TESTS "-DCASE_PROCESS_SUITES=${case_process_suites}"
            -P ${PROJECT_SOURCE_DIR}/cmake/LgSuiteTests.cmake
    BYPRODUCTS ${suite_tests}
    VERBATIM)
  set(suite_include ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake)
  file(WRITE ${suite_include}
    "if(EXISTS \"${suite_tests}\")\n"
    "  include(\"${suite_tests}\")\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${suite_include})
  if(ARG_LABELS)
    set(properties ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(WRITE ${properties}
      "foreach(test IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${test}\" PROPERTIES LABELS [==[${ARG_LABELS}]==])\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties})
  endif()
endfunction()

# lg_add_fuzzer(<name> SOURCES ... DEPS ...)
# With LUMIGRADE_FUZZ a libFuzzer binary; in the test build the same target is linked with
# a small standalone driver and run once over its seed corpus, as a regression test.
function(lg_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  lg_test_program(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  lg_strict(${name})
  if(LUMIGRADE_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    # The driver is compiled once and linked into every target.
    if(NOT TARGET lg_fuzz_standalone_main)
      add_library(lg_fuzz_standalone_main OBJECT ${PROJECT_SOURCE_DIR}/fuzz/StandaloneMain.cpp)
      lg_strict(lg_fuzz_standalone_main)
    endif()
    target_link_libraries(${name} PRIVATE lg_fuzz_standalone_main)
    set(corpus ${PROJECT_BINARY_DIR}/fuzz-corpus/${name})
    # Inputs that once found a fault are kept in fuzz/regressions/<name> and replayed too.
    set(regressions ${PROJECT_SOURCE_DIR}/fuzz/regressions/${name})
    if(NOT IS_DIRECTORY ${regressions})
      set(regressions "")
    endif()
    add_test(NAME fuzz.${name}.seeds COMMAND ${name} ${corpus} ${regressions})
    set_tests_properties(fuzz.${name}.seeds PROPERTIES
      FIXTURES_REQUIRED fuzz-seeds LABELS fuzz
      ENVIRONMENT "HOME=${PROJECT_BINARY_DIR}/test-home/fuzz;XDG_DATA_HOME=${PROJECT_BINARY_DIR}/test-home/fuzz/data;XDG_CONFIG_HOME=${PROJECT_BINARY_DIR}/test-home/fuzz/config;TMPDIR=/tmp")
  endif()
endfunction()

# lg_add_fuzz_seeds(<program> <name> SOURCES ... DEPS ...)
# In the test build, a program that writes seeds into the corpus with our own writers, run
# as the test fuzz.seeds.<name> before the fuzz targets replay them.
function(lg_add_fuzz_seeds program name)
  if(LUMIGRADE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${program} ${ARG_SOURCES})
  lg_test_program(${program})
  target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${program} PRIVATE ${ARG_DEPS})
  lg_strict(${program})
  add_test(NAME fuzz.seeds.${name} COMMAND ${program} ${PROJECT_BINARY_DIR}/fuzz-corpus)
  set_tests_properties(fuzz.seeds.${name} PROPERTIES FIXTURES_SETUP fuzz-seeds LABELS fuzz)
endfunction()

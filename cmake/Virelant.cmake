# Common flags for every target of the project.
add_library(virelant_build_flags INTERFACE)
target_compile_options(virelant_build_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(VIRELANT_WERROR)
  target_compile_options(virelant_build_flags INTERFACE -Werror)
endif()
target_include_directories(virelant_build_flags INTERFACE ${PROJECT_SOURCE_DIR})
if(VIRELANT_SANITIZE)
  target_compile_options(virelant_build_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(virelant_build_flags INTERFACE -fsanitize=address,undefined)
endif()
# ThreadSanitizer models no stand-alone fences (g++ warns at each one), and
# Asio has two kinds. Around each handler's run: redundant beside the locks
# of its queues, which the sanitizer sees, so they go. After the last
# decrement of a reference count (of an executor such as a strand held in an
# any_io_executor): without it the sanitizer takes the count's owner freeing
# it for a race with the thread that let go before; Asio's other counter, of
# acquire-release steps that the sanitizer follows, replaces it.
if(VIRELANT_TSAN)
  target_compile_options(virelant_build_flags INTERFACE -fsanitize=thread)
  target_link_options(virelant_build_flags INTERFACE -fsanitize=thread)
  target_compile_definitions(virelant_boost INTERFACE BOOST_ASIO_DISABLE_FENCED_BLOCK BOOST_ASIO_DISABLE_STD_ATOMIC)
endif()

# nlohmann::json with its heavy templates compiled once, in virelant_json:
# its nlohmann/json.hpp comes first on the include path and declares them
# extern.
add_library(virelant_json STATIC ${PROJECT_SOURCE_DIR}/shared/json/json_instances.cpp)
target_include_directories(virelant_json SYSTEM BEFORE PUBLIC ${PROJECT_SOURCE_DIR}/shared/json/include)
target_link_libraries(virelant_json PUBLIC nlohmann_json::nlohmann_json PRIVATE virelant_build_flags)

add_library(virelant_flags INTERFACE)
target_link_libraries(virelant_flags INTERFACE virelant_build_flags virelant_json)

# Test code is compiled without optimisation in debug builds: it mostly waits
# on the programs under test, and -O1 with sanitizers more than doubles the
# compile time of its template-heavy client code. The product is built with -Og.
# Nor is test code instrumented by the sanitizers, which halves its compile
# time: the product's code is, and test programs still link the sanitizers'
# run time, which checks every call into the product and finds leaks anywhere.
add_library(virelant_test_flags INTERFACE)
target_compile_options(virelant_test_flags INTERFACE $<$<CONFIG:Debug>:-O0>)
# ThreadSanitizer is the exception: it sees only the accesses and atomics of
# instrumented code, and the product's templates that a test instantiates
# (channels, watches) are compiled into the test program; uninstrumented, a
# test's hand-off through them would be invisible and reported as a race.
if(VIRELANT_SANITIZE)
  target_compile_options(virelant_test_flags INTERFACE -fno-sanitize=all)
endif()
# Test programs are linked as fixed-address executables: sanitized code carries
# millions of relative relocations, and a position-independent test program
# spent about 0.4 s of CPU applying them at each of its thousand starts.
target_link_options(virelant_test_flags INTERFACE -no-pie)

# Libraries and test programs compile their sources in batches: each file
# includes the same Asio, Beast and JSON headers, whose parsing is most of its
# compile time. A batch is one translation unit, so names at file scope
# (anonymous namespaces, static, using-directives, macros) must not clash
# between the files of a target, unless each file keeps them in a namespace
# of its own (UNIQUE_ID below). VIRELANT_UNITY_BUILD=OFF compiles each file on
# its own, which shows a missing include.
option(VIRELANT_UNITY_BUILD "Compile each target's sources in batches" ON)
if(NOT DEFINED VIRELANT_LIBRARY_BATCH_SIZE)
  set(VIRELANT_LIBRARY_BATCH_SIZE 6)
endif()

# virelant_unity(<target> [BATCH_SIZE n] [UNIQUE_ID] [ALONE file...])
# n files a batch, 8 by default. UNIQUE_ID defines VIRELANT_UNITY_ID in each
# source as a name of its own, for a namespace that keeps the file's
# file-scope names apart from those of the other files in its batch. ALONE
# files compile on their own (Xlib's macros would reach the files after them).
function(virelant_unity target)
  cmake_parse_arguments(VU "UNIQUE_ID" "BATCH_SIZE" "ALONE" ${ARGN})
  if(VU_UNIQUE_ID AND NOT VIRELANT_UNITY_BUILD)
    target_compile_definitions(${target} PRIVATE VIRELANT_UNITY_ID=own_file)
  endif()
  if(NOT VIRELANT_UNITY_BUILD)
    return()
  endif()
  if(NOT VU_BATCH_SIZE)
    set(VU_BATCH_SIZE 8)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VU_BATCH_SIZE})
  if(VU_ALONE)
    set_source_files_properties(${VU_ALONE} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(VU_UNIQUE_ID)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_UNIQUE_ID VIRELANT_UNITY_ID)
    if(VU_ALONE)
      set_source_files_properties(${VU_ALONE} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_DEFINITIONS VIRELANT_UNITY_ID=own_file)
    endif()
  endif()
  # g++ takes the batched sources for headers and warns that their
  # anonymous-namespace types reach coroutine frames and templates.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# virelant_test_suites(<target> TIMEOUT <s> [ENVIRONMENT <one entry>])
# Registers each test suite of a gtest program as one ctest test that runs
# the suite's tests in one process. A sanitized program spends about 0.3 s of
# CPU starting and checking for leaks at its exit, which a process per test
# paid a thousand times. The suites are listed when ctest starts, as
# gtest_discover_tests does, and again only after the program was rebuilt
# (or this registration changed). Each carries the program's name as its
# label (ctest -L).
function(virelant_test_suites target)
  cmake_parse_arguments(VS "" "TIMEOUT;ENVIRONMENT" "" ${ARGN})
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  set(properties "TIMEOUT ${VS_TIMEOUT} LABELS ${target}")
  if(VS_ENVIRONMENT)
    string(APPEND properties " ENVIRONMENT [==[${VS_ENVIRONMENT}]==]")
  endif()
  set(template [==[
set(program [=[$<TARGET_FILE:@target@>]=])
set(list_file [=[@list_file@]=])
if(NOT EXISTS "${program}")
  add_test(@target@_NOT_BUILT @target@_NOT_BUILT)
  return()
endif()
if(NOT EXISTS "${list_file}" OR "${program}" IS_NEWER_THAN "${list_file}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${list_file}")
  execute_process(COMMAND "${program}" --gtest_list_tests TIMEOUT 60
    OUTPUT_VARIABLE listed RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "@target@ --gtest_list_tests failed: ${status}")
  endif()
  # Suite lines start in the first column ("Suite." or "Prefix/Suite.");
  # a list separator in a parameter comment must not split them.
  string(REPLACE ";" "," listed "${listed}")
  string(REPLACE "\n" ";" lines "${listed}")
  set(script "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ .]*)\\.")
      set(suite "${CMAKE_MATCH_1}")
      string(APPEND script "add_test([=[${suite}]=] [=[${program}]=] [=[--gtest_filter=${suite}.*]=])\n"
        "set_tests_properties([=[${suite}]=] PROPERTIES @properties@)\n")
    endif()
  endforeach()
  file(WRITE "${list_file}" "${script}")
endif()
include("${list_file}")
]==])
  string(CONFIGURE "${template}" content @ONLY)
  file(GENERATE OUTPUT "${include_file}" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# virelant_library(NAME <target> [DIRS dir...] [DEPS dep...] [TEST_DEPS dep...] [RECURSE]
#                  [PROCESS_PER_TEST])
# Builds a static library from every .cpp in DIRS (default: the current
# folder) except *_test.cpp, and a test program <target>_tests from the
# *_test.cpp files, registered with ctest a suite a test, or with
# PROCESS_PER_TEST each test on its own: for tests that start services and
# programs and wait on them, where a process of their own keeps one test's
# leftovers from the next and a retry repeats only the test that failed.
function(virelant_library)
  cmake_parse_arguments(VL "RECURSE;PROCESS_PER_TEST" "NAME" "DIRS;DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  if(NOT VL_DIRS)
    set(VL_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(sources)
  set(tests)
  foreach(dir IN LISTS VL_DIRS)
    if(VL_RECURSE)
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    else()
      file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    endif()
    foreach(f IN LISTS found)
      if(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      elseif(f MATCHES "_fuzz\\.cpp$" OR f MATCHES "_bench\\.cpp$")
      else()
        list(APPEND sources ${f})
      endif()
    endforeach()
  endforeach()
  foreach(ex IN LISTS VL_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ex}")
    list(FILTER tests EXCLUDE REGEX "${ex}")
  endforeach()
  if(sources)
    add_library(${VL_NAME} STATIC ${sources})
    target_link_libraries(${VL_NAME} PUBLIC virelant_flags ${VL_DEPS})
    virelant_unity(${VL_NAME} BATCH_SIZE ${VIRELANT_LIBRARY_BATCH_SIZE})
  else()
    add_library(${VL_NAME} INTERFACE)
    target_link_libraries(${VL_NAME} INTERFACE virelant_flags ${VL_DEPS})
  endif()
  if(VIRELANT_TESTS AND tests)
    add_executable(${VL_NAME}_tests ${tests})
    target_link_libraries(${VL_NAME}_tests PRIVATE ${VL_NAME} ${VL_TEST_DEPS} GTest::gmock GTest::gtest_main
      virelant_test_flags)
    virelant_unity(${VL_NAME}_tests)
    if(VL_PROCESS_PER_TEST)
      gtest_discover_tests(${VL_NAME}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 120 LABELS ${VL_NAME}_tests ENVIRONMENT "VIRELANT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    else()
      virelant_test_suites(${VL_NAME}_tests TIMEOUT 600 ENVIRONMENT "VIRELANT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endif()
endfunction()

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
# compile time of its template-heavy client code. The product keeps -O1.
add_library(virelant_test_flags INTERFACE)
target_compile_options(virelant_test_flags INTERFACE $<$<CONFIG:Debug>:-O0>)

# Test programs compile their sources in batches: each of them includes the
# same Asio, Beast and JSON headers, whose parsing is most of its compile time.
function(virelant_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  # g++ takes the batched sources for headers and warns that their
  # anonymous-namespace types reach coroutine frames and templates.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# virelant_library(NAME <target> [DIRS dir...] [DEPS dep...] [TEST_DEPS dep...] [RECURSE])
# Builds a static library from every .cpp in DIRS (default: the current
# folder) except *_test.cpp, and a test program <target>_tests from the
# *_test.cpp files, registered with ctest.
function(virelant_library)
  cmake_parse_arguments(VL "RECURSE" "NAME" "DIRS;DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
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
  else()
    add_library(${VL_NAME} INTERFACE)
    target_link_libraries(${VL_NAME} INTERFACE virelant_flags ${VL_DEPS})
  endif()
  if(VIRELANT_TESTS AND tests)
    add_executable(${VL_NAME}_tests ${tests})
    target_link_libraries(${VL_NAME}_tests PRIVATE ${VL_NAME} ${VL_TEST_DEPS} GTest::gmock GTest::gtest_main
      virelant_test_flags)
    virelant_unity(${VL_NAME}_tests)
    gtest_discover_tests(${VL_NAME}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 ENVIRONMENT "VIRELANT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

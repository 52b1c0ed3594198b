# Shared build settings and the two helpers every library uses.

add_library(casewarden_warnings INTERFACE)
target_compile_options(casewarden_warnings INTERFACE -Wall -Wextra -Wpedantic)
# g++ 12 reports a "maybe uninitialized" string inside std::variant wherever an error value is
# moved through std::expected in an optimised build; every report seen is of that kind and none
# is real, and there are hundreds, so optimised builds do without this one warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(casewarden_warnings INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)
endif()
if(CASEWARDEN_WERROR)
  target_compile_options(casewarden_warnings INTERFACE -Werror)
  # g++ 12 also reports these inside std::string when optimising, where nothing overlaps or
  # overflows; they stay visible as warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(casewarden_warnings INTERFACE
      -Wno-error=restrict -Wno-error=array-bounds -Wno-error=stringop-overflow)
  endif()
endif()

if(CASEWARDEN_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "fuzz targets need clang: configure with CXX=clang++-19 CC=clang-19")
  endif()
  if(NOT CASEWARDEN_SANITIZE)
    set(CASEWARDEN_SANITIZE "address,undefined")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(CASEWARDEN_SANITIZE)
  add_compile_options(-fsanitize=${CASEWARDEN_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${CASEWARDEN_SANITIZE})
endif()

# casewarden_library(NAME <target> SOURCES ... DEPS ...)
# A static library with PUBLIC include/ and PRIVATE src/.
function(casewarden_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # Header-only.
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_compile_features(${ARG_NAME} INTERFACE cxx_std_23)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_features(${ARG_NAME} PUBLIC cxx_std_23)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE casewarden_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# casewarden_test(NAME <target> SOURCES ... DEPS ...)
# A GoogleTest program registered with ctest, linked to the shared test helpers
# (testing/, casewarden_test_support); tests run from the repository root so that they find
# ../shared/vectors, and CASEWARDEN_SOURCE_DIR tells them where that root is.
function(casewarden_test)
  if(NOT CASEWARDEN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} casewarden_test_support casewarden_warnings
    GTest::gmock GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE CASEWARDEN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${ARG_NAME} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} DISCOVERY_TIMEOUT 60)
endfunction()

# casewarden_component(NAME <target> DEPS ... [PRIVATE_DEPS ...] [TEST_DEPS ...])
# The usual library directory: src/*.cpp form the library, and every tests/<concept>_test.cpp
# becomes its own test program, <target>_<concept>_test.
function(casewarden_component)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  casewarden_library(NAME ${ARG_NAME} SOURCES ${_sources} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(_test ${_tests})
    get_filename_component(_concept ${_test} NAME_WE)
    casewarden_test(NAME ${ARG_NAME}_${_concept} SOURCES ${_test} DEPS ${ARG_NAME} ${ARG_TEST_DEPS})
  endforeach()
endfunction()

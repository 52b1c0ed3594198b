# Finds the official BLAKE3 C sources that Debian ships in librust-blake3-dev and builds them
# into a static library, BLAKE3::blake3. Nothing of BLAKE3 lives in this repository.

file(GLOB _blake3_dirs LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
find_path(BLAKE3_SOURCE_DIR NAMES blake3.c blake3.h blake3_dispatch.c HINTS ${_blake3_dirs} NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(BLAKE3 REQUIRED_VARS BLAKE3_SOURCE_DIR)

if(BLAKE3_FOUND AND NOT TARGET BLAKE3::blake3)
  set(_sources
    ${BLAKE3_SOURCE_DIR}/blake3.c
    ${BLAKE3_SOURCE_DIR}/blake3_dispatch.c
    ${BLAKE3_SOURCE_DIR}/blake3_portable.c)
  set(_defs)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND NOT CASEWARDEN_SANITIZE)
    list(APPEND _sources
      ${BLAKE3_SOURCE_DIR}/blake3_sse2_x86-64_unix.S
      ${BLAKE3_SOURCE_DIR}/blake3_sse41_x86-64_unix.S
      ${BLAKE3_SOURCE_DIR}/blake3_avx2_x86-64_unix.S
      ${BLAKE3_SOURCE_DIR}/blake3_avx512_x86-64_unix.S)
  else()
    # Other processors (and sanitizer builds, which do not see into hand-written assembly)
    # use the portable code only.
    list(APPEND _defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
      list(APPEND _sources ${BLAKE3_SOURCE_DIR}/blake3_neon.c)
      list(APPEND _defs BLAKE3_USE_NEON=1)
    endif()
  endif()
  add_library(blake3_c STATIC ${_sources})
  set_target_properties(blake3_c PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
  target_compile_definitions(blake3_c PRIVATE ${_defs})
  target_include_directories(blake3_c SYSTEM PUBLIC ${BLAKE3_SOURCE_DIR})
  add_library(BLAKE3::blake3 ALIAS blake3_c)
endif()

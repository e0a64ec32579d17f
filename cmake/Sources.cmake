# Targets are assembled from the tree by convention, so adding a file never
# means editing this list:
#   src/<layer>/**.cpp       -> tolvane_<layer>, one static library per layer
#   src/main.cpp             -> tolvane (the executable)
#   **/*_test.cpp            -> one test binary per folder of src/, plus tests/e2e
#   **/*_benchmark.cpp, bench/*.cpp -> tolvane_bench
# Tests are labelled with their folder's name: `ctest -L store` runs the store's.
#
# The layers, bottom up, and the layers each one stands on (docs/CONVENTIONS.md
# explains the order). A layer sees the headers of its own folder and of the
# layers it stands on, directly or through them, and nothing else: every
# layer's include directory holds a single link named after its folder, so
# `#include "admin/..."` from the store finds no such file and the build
# fails. A layer whose folder holds no code yet passes its own layers on.
set(TOLVANE_LAYERS
  "base"
  "server:base"
  "store:server"
  "notify:store"
  "access:notify"
  "terminal:access"
  "git:terminal"
  "sandbox:git"
  "docker:sandbox"
  "dockerproxy:docker"
  "files:docker"
  "autopull:docker"
  "scheduler:terminal"
  "daemons:scheduler"
  "install:daemons,git"
  "cloud:access"
  "admin:autopull,files,install,cloud"
  "app:admin,dockerproxy")

# Third-party libraries a layer's own files use (beyond what its layers bring).
set(TOLVANE_LAYER_LIBS_base
  Boost::headers Boost::url ZLIB::ZLIB PkgConfig::RE2 PkgConfig::SQLITE3
  ${TOLVANE_CRYPT_LIBRARY} absl::time)
set(TOLVANE_LAYER_LIBS_server PkgConfig::RE2)
set(TOLVANE_LAYER_LIBS_notify Boost::headers Boost::url)
# Compose files are YAML; only the docker layer parses them.
set(TOLVANE_LAYER_LIBS_docker yaml-cpp)
set(TOLVANE_LAYER_LIBS_scheduler Boost::headers Boost::url)
set(TOLVANE_LAYER_LIBS_daemons Boost::headers Boost::url)
set(TOLVANE_LAYER_LIBS_cloud Boost::headers Boost::url)
set(TOLVANE_LAYER_LIBS_app ZLIB::ZLIB)

# Layers whose code runs when an operator acts or a schedule fires, never
# on the way of every request or stream: a Release build compiles them for
# size (-Os), which takes a fifth off the code the console maps. The layers
# that serve requests, stream output or relay bytes stay at -O2.
set(TOLVANE_SIZE_LAYERS notify git files autopull install cloud admin)

# The soname of the shared library among `libs` whose file name starts
# with lib<name>, as the dynamic linker would record it; `fallback` when it
# cannot be read.
function(tolvane_library_soname out name libs fallback)
  set(soname "${fallback}")
  foreach(lib IN LISTS libs)
    get_filename_component(file "${lib}" NAME)
    if(file MATCHES "^lib${name}\\.so" AND CMAKE_OBJDUMP)
      execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${lib}" OUTPUT_VARIABLE dump ERROR_QUIET)
      if(dump MATCHES "SONAME +([^ \n]+)")
        set(soname "${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
  set(${out} "${soname}" PARENT_SCOPE)
endfunction()

function(tolvane_split_sources out_lib out_tests out_bench)
  set(lib)
  set(tests)
  set(bench)
  foreach(f IN LISTS ARGN)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_benchmark\\.cpp$")
      list(APPEND bench ${f})
    else()
      list(APPEND lib ${f})
    endif()
  endforeach()
  set(${out_lib} ${lib} PARENT_SCOPE)
  set(${out_tests} ${tests} PARENT_SCOPE)
  set(${out_bench} ${bench} PARENT_SCOPE)
endfunction()

set(TOLVANE_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)
set(all_tests)
set(all_bench)
foreach(entry IN LISTS TOLVANE_LAYERS)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 layer)
  set(deps)
  list(LENGTH parts n)
  if(n GREATER 1)
    list(GET parts 1 deps)
    string(REPLACE "," ";" deps "${deps}")
    list(TRANSFORM deps PREPEND tolvane_)
  endif()

  file(GLOB_RECURSE layer_all CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${layer}/*.cpp)
  tolvane_split_sources(layer_lib layer_tests layer_bench ${layer_all})
  list(APPEND all_tests ${layer_tests})
  list(APPEND all_bench ${layer_bench})

  set(inc ${TOLVANE_INCLUDE_ROOT}/${layer})
  if(EXISTS ${PROJECT_SOURCE_DIR}/src/${layer})
    file(MAKE_DIRECTORY ${inc})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${layer} ${inc}/${layer} SYMBOLIC)
  endif()

  set(target tolvane_${layer})
  if(layer_lib)
    add_library(${target} STATIC ${layer_lib})
    target_include_directories(${target} PUBLIC ${inc})
    target_link_libraries(${target} PUBLIC ${deps} PRIVATE ${TOLVANE_LAYER_LIBS_${layer}})
    if(CMAKE_BUILD_TYPE STREQUAL "Release" AND layer IN_LIST TOLVANE_SIZE_LAYERS)
      target_compile_options(${target} PRIVATE -Os)
    endif()
  else()
    add_library(${target} INTERFACE)
    if(EXISTS ${inc})
      target_include_directories(${target} INTERFACE ${inc})
    endif()
    target_link_libraries(${target} INTERFACE ${deps})
  endif()
endforeach()

target_compile_definitions(tolvane_base PUBLIC
  BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW BOOST_ALLOW_DEPRECATED_HEADERS)
target_link_libraries(tolvane_base PUBLIC ${TOLVANE_FMT_LIBRARY} Threads::Threads)
# The outbound HTTP client opens libcurl when it first sends (it is not
# linked): only its headers here, and the soname of the library they
# describe.
target_include_directories(tolvane_base PRIVATE $<TARGET_PROPERTY:PkgConfig::CURL,INTERFACE_INCLUDE_DIRECTORIES>)
tolvane_library_soname(TOLVANE_LIBCURL_SONAME curl "${CURL_LINK_LIBRARIES}" "libcurl.so.4")
target_compile_definitions(tolvane_base PRIVATE TOLVANE_LIBCURL_SONAME="${TOLVANE_LIBCURL_SONAME}")
# The same for the MariaDB client, which the MySQL engine opens on its first
# connection: a console on the default SQLite store never maps it.
target_include_directories(tolvane_base PRIVATE $<TARGET_PROPERTY:PkgConfig::MARIADB,INTERFACE_INCLUDE_DIRECTORIES>)
tolvane_library_soname(TOLVANE_LIBMARIADB_SONAME mariadb "${MARIADB_LINK_LIBRARIES}" "libmariadb.so.3")
target_compile_definitions(tolvane_base PRIVATE TOLVANE_LIBMARIADB_SONAME="${TOLVANE_LIBMARIADB_SONAME}")
# Likewise OpenSSL: the authenticated encryption opens libcrypto and the SMTP
# client's TLS libssl on first use (src/base/crypto/openssl_api.h), and no
# layer links either.
target_include_directories(tolvane_base PRIVATE $<TARGET_PROPERTY:OpenSSL::SSL,INTERFACE_INCLUDE_DIRECTORIES>)
tolvane_library_soname(TOLVANE_LIBCRYPTO_SONAME crypto "${OPENSSL_CRYPTO_LIBRARY}" "libcrypto.so.3")
tolvane_library_soname(TOLVANE_LIBSSL_SONAME ssl "${OPENSSL_SSL_LIBRARY}" "libssl.so.3")
target_compile_definitions(tolvane_base PRIVATE
  TOLVANE_LIBCRYPTO_SONAME="${TOLVANE_LIBCRYPTO_SONAME}" TOLVANE_LIBSSL_SONAME="${TOLVANE_LIBSSL_SONAME}")
# Schedules name their zones and instants with Abseil's types, so the
# scheduler's users see them too.
target_link_libraries(tolvane_scheduler PUBLIC absl::time absl::civil_time)

# The embedded web UI, its own small library so that the base tests can
# read the table without the console.
set(TOLVANE_GENERATED_SOURCES "" CACHE INTERNAL "")
include(${PROJECT_SOURCE_DIR}/cmake/Embed.cmake OPTIONAL)
add_library(tolvane_static_files STATIC ${TOLVANE_GENERATED_SOURCES})
target_link_libraries(tolvane_static_files PUBLIC tolvane_base)
target_link_libraries(tolvane_app PUBLIC tolvane_static_files)

# ---- precompiled headers ---------------------------------------------------
# The standard library, fmt and the base headers nearly every file includes,
# compiled once for the console's libraries and once for the tests (whose
# definitions differ), and reused by every other target of the kind.
# Off by default: measured with g++ 12 at -O2 -g (the CI and dev builds) they
# save nothing, since code generation and template instantiation, which
# every file still does itself, take two thirds of a file's compile time and
# loading the header costs about what parsing it did. Off is also the build
# in which a missing include fails; with them on it may hide.
option(TOLVANE_PCH "Use precompiled headers" OFF)
set(TOLVANE_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <functional> <map> <memory> <mutex>
  <optional> <string> <string_view> <utility> <vector> <fmt/core.h>
  "${PROJECT_SOURCE_DIR}/src/base/error.h" "${PROJECT_SOURCE_DIR}/src/base/context.h"
  "${PROJECT_SOURCE_DIR}/src/base/json/json.h" "${PROJECT_SOURCE_DIR}/src/base/http/response.h")

# Targets that compile sources (interface libraries have none).
set(TOLVANE_CODE_TARGETS)
foreach(entry IN LISTS TOLVANE_LAYERS)
  string(REGEX REPLACE ":.*" "" layer "${entry}")
  get_target_property(type tolvane_${layer} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    list(APPEND TOLVANE_CODE_TARGETS tolvane_${layer})
  endif()
endforeach()
if(TOLVANE_PCH)
  target_precompile_headers(tolvane_base PRIVATE ${TOLVANE_PCH_HEADERS})
  foreach(t IN LISTS TOLVANE_CODE_TARGETS)
    if(NOT t STREQUAL "tolvane_base")
      target_precompile_headers(${t} REUSE_FROM tolvane_base)
    endif()
  endforeach()
endif()

add_executable(tolvane ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(tolvane PRIVATE tolvane_app)

# ---- tests ----------------------------------------------------------------
if(TOLVANE_BUILD_TESTS)
  enable_testing()
  include(GoogleTest)
  file(GLOB support_src CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  add_library(tolvane_test_support STATIC ${support_src})
  target_include_directories(tolvane_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(tolvane_test_support PUBLIC tolvane_base GTest::gtest GTest::gmock
    PRIVATE Boost::headers nlohmann_json::nlohmann_json PkgConfig::CURL OpenSSL::SSL OpenSSL::Crypto)
  target_compile_definitions(tolvane_test_support PUBLIC
    TOLVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TOLVANE_EXECUTABLE="$<TARGET_FILE:tolvane>"
    TOLVANE_FAKE_DOCKER="$<TARGET_FILE:fake-docker>")
  target_link_libraries(tolvane_test_support PRIVATE PkgConfig::RE2)
  # The docker and docker-compose of the tests (tests/support/fake_docker.h).
  add_executable(fake-docker ${PROJECT_SOURCE_DIR}/tests/support/programs/fake_docker.cpp)
  target_link_libraries(fake-docker PRIVATE nlohmann_json::nlohmann_json PkgConfig::RE2)
  add_dependencies(tolvane_test_support fake-docker)

  file(GLOB_RECURSE e2e_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/e2e/*_test.cpp)
  list(APPEND all_tests ${e2e_tests})
  # Group test files by the folder right below src/ (or "e2e"); each group
  # links its own layer (the end-to-end tests the whole console).
  set(groups)
  foreach(t IN LISTS all_tests)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${t})
    if(rel MATCHES "^src/([^/]+)/")
      set(g ${CMAKE_MATCH_1})
    elseif(rel MATCHES "^tests/([^/]+)/")
      set(g ${CMAKE_MATCH_1})
    endif()
    list(APPEND groups ${g})
    list(APPEND group_${g} ${t})
  endforeach()
  list(REMOVE_DUPLICATES groups)
  set(pch_test_target "")
  foreach(g IN LISTS groups)
    add_executable(${g}_test ${group_${g}})
    if(g STREQUAL "e2e")
      set(layer tolvane_app)
    elseif(g STREQUAL "base")
      set(layer tolvane_base tolvane_static_files)
    else()
      set(layer tolvane_${g})
    endif()
    target_link_libraries(${g}_test PRIVATE ${layer} tolvane_test_support
      Boost::headers Boost::url PkgConfig::RE2 PkgConfig::CURL
      PkgConfig::SQLITE3 OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
    add_dependencies(${g}_test tolvane)
    if(TOLVANE_PCH)
      if(pch_test_target)
        target_precompile_headers(${g}_test REUSE_FROM ${pch_test_target})
      else()
        target_precompile_headers(${g}_test PRIVATE ${TOLVANE_PCH_HEADERS} <gtest/gtest.h>)
        set(pch_test_target ${g}_test)
      endif()
    endif()
    gtest_discover_tests(${g}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${g} ENVIRONMENT "TOLVANE_TEST_GROUP=${g}")
  endforeach()
  include(${PROJECT_SOURCE_DIR}/cmake/WebTests.cmake)
endif()

# ---- benchmarks -----------------------------------------------------------
if(TOLVANE_BUILD_BENCH)
  file(GLOB bench_main CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.cpp)
  list(FILTER bench_main EXCLUDE REGEX "/reference_server\\.cpp$")
  # The yardstick of bench/http_load.sh: a bare Beast server with a main of
  # its own, optimised whatever the build type.
  add_executable(tolvane_reference_server ${PROJECT_SOURCE_DIR}/bench/reference_server.cpp)
  target_compile_options(tolvane_reference_server PRIVATE -O2)
  target_compile_definitions(tolvane_reference_server PRIVATE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
  target_link_libraries(tolvane_reference_server PRIVATE Boost::headers Threads::Threads)
  set(bench_src ${all_bench} ${bench_main})
  if(bench_src)
    add_executable(tolvane_bench ${bench_src})
    target_link_libraries(tolvane_bench PRIVATE tolvane_app benchmark::benchmark benchmark::benchmark_main
      nlohmann_json::nlohmann_json Boost::headers)
    # Benchmarks that measure against the test engines link the test support.
    if(TARGET tolvane_test_support)
      target_link_libraries(tolvane_bench PRIVATE tolvane_test_support)
    endif()
  endif()
endif()

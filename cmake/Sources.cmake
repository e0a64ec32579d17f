# Targets are assembled from the tree by convention, so adding a file never
# means editing this list:
#   src/base/**.cpp          -> tolvane_base  (our layer over the libraries)
#   src/<subsystem>/**.cpp   -> tolvane_core  (the console itself)
#   src/main.cpp             -> tolvane       (the executable)
#   **/*_test.cpp            -> one test binary per folder of src/, plus tests/e2e
#   **/*_benchmark.cpp, bench/*.cpp -> tolvane_bench
# Tests are labelled with their folder's name: `ctest -L store` runs the store's.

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

# ---- base -----------------------------------------------------------------
file(GLOB_RECURSE base_all CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/base/*.cpp)
tolvane_split_sources(base_lib base_tests base_bench ${base_all})
add_library(tolvane_base STATIC ${base_lib})
target_include_directories(tolvane_base PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(tolvane_base PUBLIC
  BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW BOOST_ALLOW_DEPRECATED_HEADERS)
target_link_libraries(tolvane_base PUBLIC
  fmt::fmt Threads::Threads
  PRIVATE Boost::headers Boost::url nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto
  ZLIB::ZLIB PkgConfig::RE2 PkgConfig::SQLITE3 PkgConfig::MARIADB PkgConfig::CURL
  absl::time absl::time_zone crypt)

# ---- console --------------------------------------------------------------
file(GLOB_RECURSE core_all CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
list(FILTER core_all EXCLUDE REGEX "/src/base/")
list(FILTER core_all EXCLUDE REGEX "/src/main\\.cpp$")
tolvane_split_sources(core_lib core_tests core_bench ${core_all})
set(TOLVANE_GENERATED_SOURCES "" CACHE INTERNAL "")
include(${PROJECT_SOURCE_DIR}/cmake/Embed.cmake OPTIONAL)
add_library(tolvane_core STATIC ${core_lib} ${TOLVANE_GENERATED_SOURCES})
target_include_directories(tolvane_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tolvane_core PUBLIC tolvane_base
  PRIVATE Boost::headers Boost::url nlohmann_json::nlohmann_json OpenSSL::Crypto
  PkgConfig::RE2 yaml-cpp absl::time absl::time_zone)

add_executable(tolvane ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(tolvane PRIVATE tolvane_core)

# ---- tests ----------------------------------------------------------------
if(TOLVANE_BUILD_TESTS)
  enable_testing()
  include(GoogleTest)
  file(GLOB support_src CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  add_library(tolvane_test_support STATIC ${support_src} ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
  list(REMOVE_DUPLICATES support_src)
  target_include_directories(tolvane_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tolvane_test_support PUBLIC tolvane_core GTest::gtest GTest::gmock
    PRIVATE Boost::headers nlohmann_json::nlohmann_json PkgConfig::CURL OpenSSL::SSL OpenSSL::Crypto)
  target_compile_definitions(tolvane_test_support PUBLIC
    TOLVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TOLVANE_EXECUTABLE="$<TARGET_FILE:tolvane>")

  set(all_tests ${base_tests} ${core_tests})
  file(GLOB_RECURSE e2e_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/e2e/*_test.cpp)
  list(APPEND all_tests ${e2e_tests})
  # Group test files by the folder right below src/ (or "e2e").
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
  foreach(g IN LISTS groups)
    add_executable(${g}_test ${group_${g}})
    target_link_libraries(${g}_test PRIVATE tolvane_test_support
      Boost::headers Boost::url nlohmann_json::nlohmann_json PkgConfig::RE2 PkgConfig::CURL
      PkgConfig::SQLITE3 PkgConfig::MARIADB OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
    add_dependencies(${g}_test tolvane)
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
  set(bench_src ${base_bench} ${core_bench} ${bench_main})
  if(bench_src)
    add_executable(tolvane_bench ${bench_src})
    target_link_libraries(tolvane_bench PRIVATE tolvane_core benchmark::benchmark benchmark::benchmark_main
      nlohmann_json::nlohmann_json Boost::headers)
  endif()
endif()

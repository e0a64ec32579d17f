# Every library here is a Debian package installed by scripts/install-deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
# OpenSSL: its headers and the sonames of libcrypto and libssl, which the
# console opens at run time; only the tests link it (their TLS servers).
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(absl CONFIG REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
# The MariaDB client: its headers and soname only, the library is opened at
# run time (cmake/Sources.cmake).
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
if(TOLVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TOLVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# fmt as a shared library, or compiled into its users in a Release build
# (why: the top-level CMakeLists.txt).
set(TOLVANE_FMT_LIBRARY fmt::fmt)
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(TOLVANE_FMT_LIBRARY fmt::fmt-header-only)
endif()

# libcrypt has no imported target: the library by name, or its archive in
# a Release build (below).
set(TOLVANE_CRYPT_LIBRARY crypt)

# In a Release build the helper libraries come from their static archives
# (why: the top-level CMakeLists.txt). For each imported target given, and
# the imported targets it links, a shared library with an archive beside
# it (libX.so... -> libX.a) is replaced by that archive.
function(tolvane_archive_of library out)
  set(archive "")
  if(library MATCHES "^(.*)/lib([^/]+)\\.so(\\.[0-9.]+)?$")
    if(EXISTS "${CMAKE_MATCH_1}/lib${CMAKE_MATCH_2}.a")
      set(archive "${CMAKE_MATCH_1}/lib${CMAKE_MATCH_2}.a")
    endif()
  endif()
  set(${out} "${archive}" PARENT_SCOPE)
endfunction()

function(tolvane_link_archives)
  foreach(target IN LISTS ARGN)
    get_property(done GLOBAL PROPERTY "tolvane_archived_${target}")
    if(done OR NOT TARGET ${target})
      continue()
    endif()
    set_property(GLOBAL PROPERTY "tolvane_archived_${target}" TRUE)
    get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
    if(NOT configs)
      set(configs "")
    endif()
    foreach(config IN LISTS configs)
      string(TOUPPER "${config}" config)
      get_target_property(location ${target} IMPORTED_LOCATION_${config})
      tolvane_archive_of("${location}" archive)
      if(archive)
        set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${config} "${archive}" IMPORTED_SONAME_${config} "")
      endif()
    endforeach()
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    if(NOT links)
      continue()
    endif()
    set(rewritten)
    foreach(link IN LISTS links)
      tolvane_archive_of("${link}" archive)
      if(archive)
        set(link "${archive}")
      elseif(TARGET ${link})
        tolvane_link_archives(${link})
      endif()
      list(APPEND rewritten "${link}")
    endforeach()
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${rewritten}")
  endforeach()
endfunction()

if(CMAKE_BUILD_TYPE STREQUAL "Release")
  tolvane_link_archives(PkgConfig::RE2 yaml-cpp Boost::url absl::time absl::civil_time)
  find_library(TOLVANE_CRYPT_ARCHIVE NAMES libcrypt.a)
  if(TOLVANE_CRYPT_ARCHIVE)
    set(TOLVANE_CRYPT_LIBRARY "${TOLVANE_CRYPT_ARCHIVE}")
  endif()
endif()

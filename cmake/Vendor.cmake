# Third-party browser libraries, embedded with the console's own web files.
#
# Each library is an npm package pinned by vendor/package-lock.json and
# installed into vendor/node_modules by scripts/install-deps (npm ci). A
# call below names the package, its exact version, the folder of the package
# to embed and where it appears under static/ (so under "/static/" on the
# wire), plus an optional regular expression of files to leave out. Configure
# stops with a clear message when an installed package is missing or of
# another version, so a build never ships a page whose library is absent.
#
# Embed.cmake picks up TOLVANE_VENDOR_FILES: pairs "embedded path" and
# absolute source path, flattened into one list.

set(TOLVANE_VENDOR_FILES "" CACHE INTERNAL "")
set(_tolvane_vendor_modules "${PROJECT_SOURCE_DIR}/vendor/node_modules")

function(tolvane_vendor package version from to)
  cmake_parse_arguments(V "" "EXCLUDE" "" ${ARGN})
  set(_pkg "${_tolvane_vendor_modules}/${package}")
  set(_hint "run scripts/install-deps (or: cd vendor && npm ci)")
  if(NOT EXISTS "${_pkg}/package.json")
    message(FATAL_ERROR "Vendored browser package ${package} ${version} is missing from ${_pkg}: ${_hint}")
  endif()
  file(READ "${_pkg}/package.json" _manifest)
  string(JSON _installed ERROR_VARIABLE _err GET "${_manifest}" version)
  if(_err OR NOT _installed STREQUAL version)
    message(FATAL_ERROR "Vendored browser package ${package} is ${_installed}, not the pinned ${version}: ${_hint}")
  endif()
  set(_src "${_pkg}/${from}")
  if(NOT IS_DIRECTORY "${_src}")
    message(FATAL_ERROR "Vendored browser package ${package} ${version} has no folder ${from}: ${_hint}")
  endif()
  file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${_src}" "${_src}/*")
  if(V_EXCLUDE)
    list(FILTER _files EXCLUDE REGEX "${V_EXCLUDE}")
  endif()
  set(_out ${TOLVANE_VENDOR_FILES})
  foreach(_f IN LISTS _files)
    list(APPEND _out "${to}/${_f}" "${_src}/${_f}")
  endforeach()
  # The licence travels with the code.
  if(EXISTS "${_pkg}/LICENSE")
    get_filename_component(_top "${to}" DIRECTORY)
    list(APPEND _out "${_top}/LICENSE" "${_pkg}/LICENSE")
  endif()
  set(TOLVANE_VENDOR_FILES ${_out} CACHE INTERNAL "")
  # Re-configure when the installed package changes version.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_pkg}/package.json")
endfunction()

# The files page's code editor: the AMD build (loader, editor, its workers,
# styles and icon font), without the translations of its messages, which the
# page never asks for.
tolvane_vendor(monaco-editor 0.52.2 min/vs vendor/monaco-editor/vs EXCLUDE "^nls\\.messages\\.")

# The shell page's terminal view and its fit addon: the module builds and the
# terminal's style sheet, without sources, typings and source maps.
tolvane_vendor(@xterm/xterm 6.0.0 . vendor/xterm/pkg EXCLUDE "^(src|typings)/|\\.map$|^README|^package\\.json$")
tolvane_vendor(@xterm/addon-fit 0.11.0 lib vendor/xterm-addon-fit/lib EXCLUDE "\\.map$")

// Shared libraries opened at run time, for the dependencies that only some
// features use: a console that never calls out should not pay for loading
// and initialising them (and everything they pull in) at start-up.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::base::dl {

// A library that could not be opened, or that lacks an entry point we call.
extern const ErrorKind errLibraryUnavailable;

// An opened shared library. Never unloaded: the entry points taken from it
// stay valid for the rest of the process. Movable, not copyable; safe to
// read from many threads once opened.
class SharedLibrary {
 public:
  // Opens the library by its soname ("libcurl.so.4"), searched the way the
  // dynamic linker searches for a linked library; an already loaded one is
  // reused. Refuses (errLibraryUnavailable) with
  // `cannot load libcurl.so.4: <the loader's reason>`. Costs what loading the
  // library and its dependencies costs, once per process.
  static Result<SharedLibrary> open(const std::string& soname);

  // The address of the named entry point; refuses (errLibraryUnavailable)
  // with `libcurl.so.4 has no curl_easy_init` when it is missing.
  Result<void*> symbol(const char* name) const;

  // Sets `entry` to the named entry point, typed as the caller's function
  // pointer (the member of a table of entry points); refuses as `symbol`
  // does and leaves `entry` alone then.
  template <class Function>
  Result<void> bind(const char* name, Function*& entry) const {
    auto address = symbol(name);
    if (!address) return std::unexpected(address.error());
    entry = reinterpret_cast<Function*>(*address);
    return {};
  }

  // The soname it was opened by.
  const std::string& soname() const { return soname_; }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  void* handle_;
  std::string soname_;
};

}  // namespace tolvane::base::dl

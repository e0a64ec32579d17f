#include "base/dl/shared_library.h"

#include <dlfcn.h>

namespace tolvane::base::dl {

const ErrorKind errLibraryUnavailable{"shared library unavailable"};

Result<SharedLibrary> SharedLibrary::open(const std::string& soname) {
  // RTLD_LOCAL keeps the library's symbols out of the global scope, so
  // nothing loaded later binds to them by accident.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(errLibraryUnavailable,
                fmt::format("cannot load {}: {}", soname, why != nullptr ? why : "unknown loader error"));
  }
  return SharedLibrary(handle, soname);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) return fail(errLibraryUnavailable, fmt::format("{} has no {}", soname_, name));
  return address;
}

}  // namespace tolvane::base::dl

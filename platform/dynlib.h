// Loading libraries at run time and finding modules of the process.
#pragma once

#include <string>

namespace platform {

using LibraryHandle = void*;

// Loads a library by file name with the platform's search order.  Natively a
// name ending in ".dll" is looked for as ".so", first in the directory of the
// executable (as Windows does) and then on the loader's search path.
// Returns null on failure.
LibraryHandle LoadDynamicLibrary(const char* fileName);

// Adds a directory that LoadDynamicLibrary searches before the standard
// places (SetDllDirectory on Windows); null or empty restores the default.
// Tests use it to choose which device library a claim finds.
void SetLibrarySearchDirectory(const char* directory);

// The address of an export, or null when it is missing.
void* ResolveExport(LibraryHandle library, const char* name);

// The export as a pointer of the caller's function type Fn: *function is
// null, and the result false, when it is missing.
template <typename Fn>
bool ResolveFunction(LibraryHandle library, const char* name, Fn* function) {
    *function = reinterpret_cast<Fn>(ResolveExport(library, name));
    return *function != nullptr;
}

// False when the library could not be freed.
bool FreeDynamicLibrary(LibraryHandle library);

// Full file name of the loaded module whose file name is moduleName, or of
// the process's executable when no such module is loaded; empty on failure.
// At most kMaxPath - 1 characters.
std::string LoadedModuleFileName(const char* moduleName);

// Full file name of the module that contains the given address (a function
// or variable of that module); empty on failure.
std::string ModuleFileNameOfAddress(const void* address);

// Full file name of the process's executable; empty on failure.
std::string ExecutableFileName();

}  // namespace platform

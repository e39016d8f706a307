/*
 * Loads the filter library and collects its three entry points and four kernel functions in a
 * FilterPlugin. loadFilter settles which file to use, and tryLoad opens it and looks up the
 * functions, by ordinal on Windows and by name elsewhere. The FilterPlugin is filled in as the
 * lookups go, so its pointers may be used only after a true result; on a failure the library is
 * released again.
 */
#include "plugin.h"

#include "fs_util.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#ifndef WPGTOOL_RELATIVE_LIBDIR
// Relative to the tool's own folder; a build may define another value.
#define WPGTOOL_RELATIVE_LIBDIR "../lib"
#endif

namespace wpgtool
{

namespace
{

#if defined(_WIN32)
constexpr const char* KERNEL_LIBRARY = "Morvik.dll";

// MAKEINTRESOURCEA passes the ordinal in place of a name pointer. A missing ordinal leaves fn
// null.
template <typename Fn> bool byOrdinal(HMODULE module, int ordinal, Fn& fn)
{
    const FARPROC proc = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
    return fn != nullptr;
}
#else
template <typename Fn> bool bySymbol(void* module, const char* name, Fn& fn)
{
    // dlsym on the filter's handle also searches the libraries it depends on,
    // so the kernel found is the one the filter is bound to.
    fn = reinterpret_cast<Fn>(dlsym(module, name));
    return fn != nullptr;
}
#endif

bool tryLoad(const std::string& path, FilterPlugin& out, std::string& error)
{
#if defined(_WIN32)
    // With a path, the filter's own folder is searched for the kernel it imports.
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        error = "cannot load the filter library " + path + " (error " +
                std::to_string(GetLastError()) + ")";
        return false;
    }
    // Finds the kernel only if it is already in the process, as it is once the filter's imports
    // are loaded. This adds no reference, so the handle is not freed here.
    HMODULE kernel = GetModuleHandleA(KERNEL_LIBRARY);
    if (!byOrdinal(module, FLT_ORD_INFO, out.info) || !byOrdinal(module, FLT_ORD_LOAD, out.load) ||
        !byOrdinal(module, FLT_ORD_SAVE, out.save)) {
        error = path + " is not a WPG filter library (ordinals 100 to 102 missing)";
        FreeLibrary(module);
        return false;
    }
    // The kernel handle is tested only after the filter's own functions, so a library that is no
    // filter is reported as that and not as one lacking a kernel.
    if (kernel == nullptr || !byOrdinal(kernel, KERN_ORD_OPEN, out.open) ||
        !byOrdinal(kernel, KERN_ORD_READ, out.read) ||
        !byOrdinal(kernel, KERN_ORD_SEEK, out.seek) ||
        !byOrdinal(kernel, KERN_ORD_CLOSE, out.close)) {
        error =
            "the filter library " + path + " is not bound to a kernel library " + KERNEL_LIBRARY;
        FreeLibrary(module);
        return false;
    }
    out.module = module;
#else
    // RTLD_NOW resolves the functions the library needs at once, so a missing one fails here and
    // not in the middle of a later call. RTLD_LOCAL keeps its symbols out of the global scope,
    // which is why the lookups go through the handle.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        // dlerror clears its message when read, so a second call would return null; the pointer is
        // kept.
        const char* why = dlerror();
        error = "cannot load the filter library " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    if (!bySymbol(module, "fltInfo", out.info) || !bySymbol(module, "fltLoad", out.load) ||
        !bySymbol(module, "fltSave", out.save)) {
        error = path + " is not a WPG filter library (fltInfo, fltLoad or fltSave missing)";
        dlclose(module);
        return false;
    }
    if (!bySymbol(module, "kernOpen", out.open) || !bySymbol(module, "kernRead", out.read) ||
        !bySymbol(module, "kernSeek", out.seek) || !bySymbol(module, "kernClose", out.close)) {
        error = "the filter library " + path + " is not bound to a kernel library";
        dlclose(module);
        return false;
    }
    out.module = module;
#endif
    out.path = path;
    return true;
}

}  // namespace

const char* filterLibraryName()
{
#if defined(_WIN32)
    return "wpgflt.dll";
#else
    return "libwpgflt.so";
#endif
}

// The order is the priority, as loadFilter takes the first path that exists. An empty exeDir
// stands for the current folder.
std::vector<std::string> defaultFilterPaths(const std::string& exeDir)
{
    std::vector<std::string> paths;
    const std::string dir = exeDir.empty() ? "." : exeDir;
    paths.push_back(joinPath(dir, filterLibraryName()));
    paths.push_back(joinPath(joinPath(dir, WPGTOOL_RELATIVE_LIBDIR), filterLibraryName()));
    // Adds "../lib" as a last resort when the build names another folder, such as "../lib64";
    // otherwise it would be listed twice.
    if (std::string(WPGTOOL_RELATIVE_LIBDIR) != "../lib") {
        paths.push_back(joinPath(joinPath(dir, "../lib"), filterLibraryName()));
    }
    return paths;
}

bool loadFilter(const std::string& path, const std::string& exeDir, FilterPlugin& out,
                std::string& error)
{
    // A path given by the user is the only one tried; there is no falling back to the default
    // places.
    if (!path.empty()) {
        if (!pathExists(path)) {
            error = "the filter library " + path + " does not exist";
            return false;
        }
        // A bare name would make the loader search the system's folders instead.
        return tryLoad(hasFolder(path) ? path : "./" + path, out, error);
    }
    std::string tried;
    for (const std::string& candidate : defaultFilterPaths(exeDir)) {
        // The first file that exists decides. If it fails to load, its error is returned and later
        // candidates are not tried.
        if (pathExists(candidate)) {
            return tryLoad(candidate, out, error);
        }
        tried += (tried.empty() ? "" : ", ") + candidate;
    }
    error = std::string("cannot find the filter library ") + filterLibraryName() + " (looked for " +
            tried + "; use --filter PATH)";
    return false;
}

}  // namespace wpgtool

// The filter library, loaded as a host loads a plug-in, and the kernel
// functions of the kernel library it is bound to.
#include <sys/stat.h>

#include <new>
#include <string>
#include <vector>

#include "hostkit/internal.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#ifndef WPG_HOST_RELATIVE_LIBDIR
// Taken relative to searchFolder, not to this module's own folder; a build can define another
// value.
#define WPG_HOST_RELATIVE_LIBDIR "../lib"
#endif
#ifndef WPG_HOST_FILTER_SONAME
// Used outside Windows both as the file name in each candidate folder and as the bare name for the
// system search.
#define WPG_HOST_FILTER_SONAME "libwpgflt.so.1"
#endif

namespace
{

#if defined(_WIN32)
// The module name looked up among those already loaded, so a filter that brings its kernel in
// under another file name is refused.
constexpr const char* KERNEL_LIBRARY = "Morvik.dll";
constexpr const char* SEPARATORS = "/\\";

// MAKEINTRESOURCEA packs the number into a pointer value, which makes GetProcAddress look up an
// ordinal instead of reading a name. fn is overwritten with null when the export is missing.
template <typename Fn> bool byOrdinal(HMODULE module, int ordinal, Fn& fn)
{
    const FARPROC proc = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
    return fn != nullptr;
}
#else
constexpr const char* SEPARATORS = "/";

template <typename Fn> bool bySymbol(void* module, const char* name, Fn& fn)
{
    // dlsym on the filter's handle also searches the libraries it depends on,
    // so the kernel found is the one the filter is bound to.
    fn = reinterpret_cast<Fn>(dlsym(module, name));
    return fn != nullptr;
}
#endif

// Any stat failure counts as absent, a dangling link included, while a folder of that name counts
// as present.
bool pathExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Tells a path from a bare name: "./x" has a folder, "x" has none. The loaders treat the two
// differently, so tryLoad and its caller depend on this distinction.
bool hasFolder(const std::string& path)
{
    return path.find_first_of(SEPARATORS) != std::string::npos;
}

// An empty dir yields the bare name, and a separator already at the end is not doubled: "app" and
// "../lib" give "app/../lib", "app/" and "x" give "app/x".
std::string joinPath(const std::string& dir, const std::string& name)
{
    if (dir.empty()) {
        return name;
    }
    const char last = dir.back();
    return std::string(SEPARATORS).find(last) != std::string::npos ? dir + name : dir + "/" + name;
}

// The folder of the module that holds this code: libwpghost.so, or the
// program it is linked into.
std::string ownFolder()
{
    std::string path;
#if defined(_WIN32)
    HMODULE self = nullptr;
    // The address of a function in this module identifies it; the unchanged reference count means
    // there is no handle to free afterwards.
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(&ownFolder), &self)) {
        char name[MAX_PATH];
        const DWORD n = GetModuleFileNameA(self, name, MAX_PATH);
        // A result of MAX_PATH means the name was cut off, so path stays empty rather than naming
        // a wrong folder.
        if (n > 0 && n < MAX_PATH) {
            path.assign(name, n);
        }
    }
#else
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ownFolder), &info) != 0 && info.dli_fname != nullptr) {
        path = info.dli_fname;
    }
#endif
    // "/opt/x/lib/libwpghost.so" gives "/opt/x/lib"; a name without a separator gives an empty
    // string, and the caller then drops this candidate.
    const size_t slash = path.find_last_of(SEPARATORS);
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Loads the library at path; a bare name goes through the system's own
// library search instead.
int32_t tryLoad(const std::string& path, uint32_t flags, WpgHostFilter& out, WpgHostError* error)
{
    using wpghost::fail;
    const int32_t op = WPG_HOST_OP_NONE;
#if defined(_WIN32)
    // With a path, the filter's own folder is searched for the kernel it imports.
    HMODULE module =
        LoadLibraryExA(path.c_str(), nullptr, hasFolder(path) ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
    if (module == nullptr) {
        // Read before the message is built, since later system calls can replace the error code.
        const DWORD err = GetLastError();
        return fail(error, WPG_HOST_ERR_LIBRARY, op,
                    "cannot load the filter library " + path + " (error " + std::to_string(err) +
                        ")",
                    0, static_cast<int32_t>(err));
    }
    // On failure out may already hold pointers into the library being unloaded, so the caller has
    // to discard it along with the error.
    if (!byOrdinal(module, FLT_ORD_INFO, out.info) || !byOrdinal(module, FLT_ORD_LOAD, out.load) ||
        !byOrdinal(module, FLT_ORD_SAVE, out.save)) {
        FreeLibrary(module);
        return fail(error, WPG_HOST_ERR_LIBRARY, op,
                    path + " is not a WPG filter library (ordinals 100 to 102 missing)");
    }
    // This finds a module already in the process and adds no reference, so there is no kernel
    // handle to release; only module is freed.
    HMODULE kernel = GetModuleHandleA(KERNEL_LIBRARY);
    if (kernel == nullptr || !byOrdinal(kernel, KERN_ORD_OPEN, out.open) ||
        !byOrdinal(kernel, KERN_ORD_READ, out.read) ||
        !byOrdinal(kernel, KERN_ORD_SEEK, out.seek) ||
        !byOrdinal(kernel, KERN_ORD_CLOSE, out.close)) {
        FreeLibrary(module);
        return fail(error, WPG_HOST_ERR_LIBRARY, op,
                    "the filter library " + path + " is not bound to a kernel library " +
                        KERNEL_LIBRARY);
    }
    // A kernel of the host's own may lack the registry; then both stay null.
    if (!byOrdinal(kernel, MORVIK_ORD_REGISTER_STREAM, out.registerStream) ||
        !byOrdinal(kernel, MORVIK_ORD_UNREGISTER_STREAM, out.unregisterStream)) {
        // One of the two may have been found; clearing both keeps the registry all or nothing.
        out.registerStream = nullptr;
        out.unregisterStream = nullptr;
    }
    out.module = module;
#else
    // RTLD_NOW makes unresolved functions fail here instead of in the middle of a later call;
    // RTLD_LOCAL keeps the filter's symbols from resolving those of libraries loaded afterwards.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* why = dlerror();
        return fail(error, WPG_HOST_ERR_LIBRARY, op,
                    "cannot load the filter library " + path + ": " +
                        (why != nullptr ? why : "unknown error"));
    }
    if (!bySymbol(module, "fltInfo", out.info) || !bySymbol(module, "fltLoad", out.load) ||
        !bySymbol(module, "fltSave", out.save)) {
        dlclose(module);
        return fail(error, WPG_HOST_ERR_LIBRARY, op,
                    path + " is not a WPG filter library (fltInfo, fltLoad or fltSave missing)");
    }
    if (!bySymbol(module, "kernOpen", out.open) || !bySymbol(module, "kernRead", out.read) ||
        !bySymbol(module, "kernSeek", out.seek) || !bySymbol(module, "kernClose", out.close)) {
        dlclose(module);
        return fail(error, WPG_HOST_ERR_LIBRARY, op,
                    "the filter library " + path + " is not bound to a kernel library");
    }
    // A missing registry is no error: streams() then reports false, and sources and destinations
    // fall back to temporary files.
    if (!bySymbol(module, "morvikRegisterStream", out.registerStream) ||
        !bySymbol(module, "morvikUnregisterStream", out.unregisterStream)) {
        out.registerStream = nullptr;
        out.unregisterStream = nullptr;
    }
    out.module = module;
#endif
    // After the system search this is only the bare name, not the place where the library was
    // found.
    out.path = path;
    out.flags = flags;
    return WPG_HOST_OK;
}

}  // namespace

extern "C" {

const char* wpgHostFilterLibraryName(void)
{
#if defined(_WIN32)
    return "wpgflt.dll";
#else
    return WPG_HOST_FILTER_SONAME;
#endif
}

// A given path is tried alone, with no fallback. Without one, the candidates are checked in order,
// then the system's search. *filter stays null on every failure, and error is filled through fail.
int32_t wpgHostOpenFilter(const char* path, const char* searchFolder, uint32_t flags,
                          WpgHostFilter** filter, WpgHostError* error)
{
    using wpghost::fail;
    if (filter == nullptr) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, WPG_HOST_OP_NONE, "no place for the filter");
    }
    *filter = nullptr;
    try {
        auto loaded = std::make_unique<WpgHostFilter>();
        int32_t status;
        if (path != nullptr && *path != '\0') {
            const std::string given = path;
            if (!pathExists(given)) {
                return fail(error, WPG_HOST_ERR_LIBRARY, WPG_HOST_OP_NONE,
                            "the filter library " + given + " does not exist");
            }
            // A bare name would make the loader search the system's folders instead.
            status = tryLoad(hasFolder(given) ? given : "./" + given, flags, *loaded, error);
        } else {
            std::vector<std::string> candidates;
            const std::string name = wpgHostFilterLibraryName();
            // Null leaves out the search folder altogether, while an empty string means the
            // current folder.
            if (searchFolder != nullptr) {
                const std::string dir = *searchFolder != '\0' ? searchFolder : ".";
                candidates.push_back(joinPath(dir, name));
                candidates.push_back(joinPath(joinPath(dir, WPG_HOST_RELATIVE_LIBDIR), name));
                // With a build's own value such as "../lib64", the usual "../lib" is tried as
                // well; with the default it would be a duplicate.
                if (std::string(WPG_HOST_RELATIVE_LIBDIR) != "../lib") {
                    candidates.push_back(joinPath(joinPath(dir, "../lib"), name));
                }
            }
            const std::string own = ownFolder();
            if (!own.empty()) {
                candidates.push_back(joinPath(own, name));
            }
            std::string tried;
            status = WPG_HOST_ERR_LIBRARY;
            bool found = false;
            for (const std::string& candidate : candidates) {
                // The first file that exists decides. If it fails to load, its error is returned
                // and later candidates are not tried, so a broken library is reported instead of
                // being hidden by another copy.
                if (pathExists(candidate)) {
                    status = tryLoad(candidate, flags, *loaded, error);
                    found = true;
                    break;
                }
                tried += (tried.empty() ? "" : ", ") + candidate;
            }
            if (!found) {
                // Last, the system's own search (PATH on Windows; the library
                // path and the layer's run path elsewhere), as for any library.
                WpgHostError ignored;
                // The loader's own message goes to ignored, because the error below names every
                // place searched.
                status = tryLoad(name, flags, *loaded, &ignored);
                if (status != WPG_HOST_OK) {
                    return fail(error, WPG_HOST_ERR_LIBRARY, WPG_HOST_OP_NONE,
                                "cannot find the filter library " + name + " (looked for " + tried +
                                    (tried.empty() ? "" : ", then ") +
                                    "in the system's library search)");
                }
            }
        }
        if (status != WPG_HOST_OK) {
            // loaded is destroyed here; tryLoad has already unloaded the module wherever it
            // refused one.
            return status;
        }
        *filter = loaded.release();
        return wpghost::succeed(error);
    } catch (const std::bad_alloc&) {
        // Caught here so that the exception does not cross the C interface.
        return fail(error, WPG_HOST_ERR_NOMEM, WPG_HOST_OP_NONE,
                    "not enough memory to load the filter library");
    }
}

// Ends the life of the filter's function pointers and path. Registered sources and destinations
// keep a pointer to the filter, so they must be closed first.
void wpgHostCloseFilter(WpgHostFilter* filter)
{
    if (filter == nullptr) {
        return;
    }
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(filter->module));
#else
    dlclose(filter->module);
#endif
    delete filter;
}

// The text belongs to the filter and is valid until wpgHostCloseFilter; a null filter gives an
// empty string.
const char* wpgHostFilterPath(const WpgHostFilter* filter)
{
    return filter != nullptr ? filter->path.c_str() : "";
}

int32_t wpgHostFilterHasStreams(const WpgHostFilter* filter)
{
    // A filter opened with WPG_HOST_NAMES_ONLY answers 0 even when its kernel has the registry.
    return filter != nullptr && filter->streams() ? 1 : 0;
}

}  // extern "C"

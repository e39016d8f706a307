// The filter DLL and the stand-in kernel as a host sees them: loaded at run
// time, every function found by its ordinal only.
#ifndef WPGFLT_TESTS_WINDOWS_FILTER_DLL_H
#define WPGFLT_TESTS_WINDOWS_FILTER_DLL_H

#include <windows.h>

#include <cstdint>
#include <string>

#include "host/morvik.h"
#include "host/wpgflt.h"
#include "kernel/morvik_diagnostics.h"

namespace windll
{

using DllMainFn = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
using InfoFn = int32_t(FLT_CALL*)(FltInfoParams*);
using LoadFn = int32_t(FLT_CALL*)(FltLoadParams*);
using SaveFn = int32_t(FLT_CALL*)(FltSaveParams*);
using OpenFn = int32_t(FLT_CALL*)(const char*, int32_t, int32_t);
using ReadFn = int32_t(FLT_CALL*)(int32_t, void*, int32_t);
using SeekFn = int32_t(FLT_CALL*)(int32_t, int32_t, int32_t);
using WriteFn = int32_t(FLT_CALL*)(int32_t, const void*, int32_t);
using CloseFn = int32_t(FLT_CALL*)(int32_t);
using CountFn = int32_t(FLT_CALL*)();

// Folder of the running test program; the DLLs are built next to it.
inline std::string programFolder()
{
    char path[MAX_PATH];
    // A null module means the program itself; n is the path length without the terminating zero.
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string out(path, n);
    // Keeps the trailing separator, since the caller appends a file name directly: C:\t\a.exe
    // gives C:\t\. Without a separator npos + 1 wraps to 0 and the result is empty.
    return out.substr(0, out.find_last_of("\\/") + 1);
}

// A failed lookup stays null through both casts. Nothing checks Fn against the export, so its
// signature and calling convention must match by hand.
template <typename Fn> Fn byOrdinal(HMODULE module, int ordinal)
{
    const FARPROC p = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
}

// The function pointers stay valid only while the filter is loaded, because the kernel is held in
// memory through it.
struct FilterDll {
    HMODULE filter = nullptr;
    HMODULE kernel = nullptr;  // Morvik.dll, loaded as the filter's dependency
    DllMainFn dllMain = nullptr;
    InfoFn fltInfo = nullptr;
    LoadFn fltLoad = nullptr;
    SaveFn fltSave = nullptr;
    OpenFn kernOpen = nullptr;
    ReadFn kernRead = nullptr;
    SeekFn kernSeek = nullptr;
    WriteFn kernWrite = nullptr;
    CloseFn kernClose = nullptr;
    CountFn openFileCount = nullptr;
    CountFn liveBlockCount = nullptr;

    // True only if both modules and all eleven functions were found, so one failed lookup is
    // reported before anyone calls a null pointer.
    bool complete() const
    {
        return filter && kernel && dllMain && fltInfo && fltLoad && fltSave && kernOpen &&
               kernRead && kernSeek && kernWrite && kernClose && openFileCount && liveBlockCount;
    }
};

// Loads wpgflt.dll once per process and resolves everything by ordinal.
// Check complete() before use.
inline const FilterDll& filterDll()
{
    // A static local is initialised once, on the first call, even with several threads. A failed
    // load is kept too: later calls return the same incomplete record without trying again.
    static const FilterDll dll = [] {
        FilterDll d;
        d.filter = LoadLibraryA((programFolder() + "wpgflt.dll").c_str());
        // Finds a module that is already loaded and takes no reference to it; null means the
        // filter did not bring it in.
        d.kernel = GetModuleHandleA("Morvik.dll");
        // Returns with every function pointer null but both handles as found, so a test can tell
        // which module failed.
        if (d.filter == nullptr || d.kernel == nullptr) {
            return d;
        }
        // The lookups are not checked one by one; a null result surfaces in complete().
        d.dllMain = byOrdinal<DllMainFn>(d.filter, FLT_ORD_DLLMAIN);
        d.fltInfo = byOrdinal<InfoFn>(d.filter, FLT_ORD_INFO);
        d.fltLoad = byOrdinal<LoadFn>(d.filter, FLT_ORD_LOAD);
        d.fltSave = byOrdinal<SaveFn>(d.filter, FLT_ORD_SAVE);
        d.kernOpen = byOrdinal<OpenFn>(d.kernel, KERN_ORD_OPEN);
        d.kernRead = byOrdinal<ReadFn>(d.kernel, KERN_ORD_READ);
        d.kernSeek = byOrdinal<SeekFn>(d.kernel, KERN_ORD_SEEK);
        d.kernWrite = byOrdinal<WriteFn>(d.kernel, KERN_ORD_WRITE);
        d.kernClose = byOrdinal<CloseFn>(d.kernel, KERN_ORD_CLOSE);
        d.openFileCount = byOrdinal<CountFn>(d.kernel, MORVIK_ORD_OPEN_FILE_COUNT);
        d.liveBlockCount = byOrdinal<CountFn>(d.kernel, MORVIK_ORD_LIVE_BLOCK_COUNT);
        return d;
    }();
    return dll;
}

}  // namespace windll

#endif

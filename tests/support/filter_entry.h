// The filter's entry points and the stand-in kernel's counters as the file
// suites reach them: under Windows from wpgflt.dll and Morvik.dll loaded at
// run time, every one found by its ordinal as a host finds it; elsewhere the
// symbols of the linked libraries.  One suite body then runs on both.
#ifndef WPGFLT_TESTS_SUPPORT_FILTER_ENTRY_H
#define WPGFLT_TESTS_SUPPORT_FILTER_ENTRY_H

#include <cstdint>

#include "host/wpgflt.h"

#if defined(_WIN32)
#include "tests/windows/filter_dll.h"
#else
#include "kernel/morvik_diagnostics.h"
#endif

namespace wpgtest
{

struct FilterEntry {
    int32_t(FLT_CALL* info)(FltInfoParams*) = nullptr;
    int32_t(FLT_CALL* load)(FltLoadParams*) = nullptr;
    int32_t(FLT_CALL* save)(FltSaveParams*) = nullptr;
    int32_t(FLT_CALL* openFileCount)() = nullptr;
    int32_t(FLT_CALL* liveBlockCount)() = nullptr;

    bool complete() const
    {
        return info && load && save && openFileCount && liveBlockCount;
    }
};

inline const FilterEntry& filterEntry()
{
    static const FilterEntry entry = [] {
        FilterEntry e;
#if defined(_WIN32)
        const windll::FilterDll& dll = windll::filterDll();
        e.info = dll.fltInfo;
        e.load = dll.fltLoad;
        e.save = dll.fltSave;
        e.openFileCount = dll.openFileCount;
        e.liveBlockCount = dll.liveBlockCount;
#else
        e.info = fltInfo;
        e.load = fltLoad;
        e.save = fltSave;
        e.openFileCount = morvikOpenFileCount;
        e.liveBlockCount = morvikLiveBlockCount;
#endif
        return e;
    }();
    return entry;
}

}  // namespace wpgtest

#endif

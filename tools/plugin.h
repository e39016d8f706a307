// The filter library, loaded at run time as a host loads a plug-in, and the
// kernel operations of the kernel library it is bound to.
#ifndef WPGTOOL_PLUGIN_H
#define WPGTOOL_PLUGIN_H

#include <string>
#include <vector>

#include "host/morvik.h"
#include "host/wpgflt.h"

namespace wpgtool
{

struct FilterPlugin {
    std::string path;
    void* module = nullptr;
    int32_t(FLT_CALL* info)(FltInfoParams*) = nullptr;
    int32_t(FLT_CALL* load)(FltLoadParams*) = nullptr;
    int32_t(FLT_CALL* save)(FltSaveParams*) = nullptr;
    int32_t(FLT_CALL* open)(const char*, int32_t, int32_t) = nullptr;
    int32_t(FLT_CALL* read)(int32_t, void*, int32_t) = nullptr;
    int32_t(FLT_CALL* seek)(int32_t, int32_t, int32_t) = nullptr;
    int32_t(FLT_CALL* close)(int32_t) = nullptr;
};

// The file name of the filter library on this system.
const char* filterLibraryName();

// Where the filter is looked for when no path is given: next to the tool,
// then in the library folder beside it (build tree and installation).
std::vector<std::string> defaultFilterPaths(const std::string& exeDir);

// Loads the filter from path, or from the first default place that has it
// when path is empty. The library stays loaded for the life of the process.
bool loadFilter(const std::string& path, const std::string& exeDir, FilterPlugin& out,
                std::string& error);

}  // namespace wpgtool

#endif

// What the host layer's parts share: the loaded filter, error reports, and
// the kernel names through which sources and destinations reach the filter.
#ifndef WPGHOST_INTERNAL_H
#define WPGHOST_INTERNAL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/morvik.h"
#include "host/wpgflt.h"
#include "hostkit/wpghost.h"
#include "kernel/morvik_streams.h"

struct WpgHostFilter {
    std::string path;
    void* module = nullptr;
    uint32_t flags = 0;
    int32_t(FLT_CALL* info)(FltInfoParams*) = nullptr;
    int32_t(FLT_CALL* load)(FltLoadParams*) = nullptr;
    int32_t(FLT_CALL* save)(FltSaveParams*) = nullptr;
    int32_t(FLT_CALL* open)(const char*, int32_t, int32_t) = nullptr;
    int32_t(FLT_CALL* read)(int32_t, void*, int32_t) = nullptr;
    int32_t(FLT_CALL* seek)(int32_t, int32_t, int32_t) = nullptr;
    int32_t(FLT_CALL* close)(int32_t) = nullptr;
    // The stand-in kernel's stream registry; null with a kernel that lacks it.
    int32_t(FLT_CALL* registerStream)(const MorvikStreamFunctions*, void*, char*,
                                      int32_t) = nullptr;
    int32_t(FLT_CALL* unregisterStream)(const char*) = nullptr;

    bool streams() const
    {
        return registerStream != nullptr && unregisterStream != nullptr &&
               (flags & WPG_HOST_NAMES_ONLY) == 0;
    }
};

namespace wpghost
{

constexpr int32_t READ_BUFFER_SIZE = 64 * 1024;
constexpr uint32_t WPG_MAX_SIDE = 65535;

// Fills error (when given) and returns status.
int32_t fail(WpgHostError* error, int32_t status, int32_t operation, const std::string& text,
             int32_t filterResult = 0, int32_t systemError = 0);
int32_t succeed(WpgHostError* error);

// The sentence for an entry point's result (see wpgHostSentence).
std::string sentence(int32_t operation, int32_t code);

// The limits a call works to: the defaults for null.
WpgHostLimits limitsOf(const WpgHostLimits* limits);
// A number with its thousands grouped by commas: 268,435,456.
std::string groupedNumber(uint64_t value);
// WPG_HOST_OK, or WPG_HOST_ERR_LIMIT with its sentence when width x height
// is past the pixel limit.
int32_t checkPixels(const WpgHostLimits& limits, uint64_t width, uint64_t height, int32_t operation,
                    WpgHostError* error);
// The same for bytes of pixel memory past the byte limit.
int32_t checkBytes(const WpgHostLimits& limits, uint64_t bytes, int32_t operation,
                   WpgHostError* error);

// The system's text for errno value err, starting in lower case.
std::string systemText(int err);

// The name kernOpen gets for a source or destination, and what stands behind
// it when it is not the caller's own file: a stream registered with the
// filter's kernel, or a temporary file with a kernel that lacks the registry.
class KernelName
{
  public:
    KernelName(const KernelName&) = delete;
    KernelName& operator=(const KernelName&) = delete;

    const char* name() const
    {
        return name_.c_str();
    }

  protected:
    KernelName() = default;
    ~KernelName();

    // The caller's own file, opened by its name.
    void useFile(const char* fileName)
    {
        name_ = fileName;
    }
    // Registers the stream under a name the kernel gives; false when it refuses.
    bool registerStream(const WpgHostFilter& filter, const MorvikStreamFunctions* functions,
                        void* context);
    // Creates the temporary file that stands for the stream and names it; its
    // descriptor, or -1 with errno set.
    int createTempFile();
    const std::string& tempFile() const
    {
        return tempFile_;
    }
    // Unregisters the stream or removes the temporary file.
    void release();

  private:
    std::string name_;
    const WpgHostFilter* registeredWith_ = nullptr;
    std::string tempFile_;
};

// A source as the kernel reaches it: a name for kernOpen, valid until
// close().  Memory and descriptors are registered streams, or temporary
// files with a kernel that lacks the registry.
class SourceName : public KernelName
{
  public:
    SourceName();
    ~SourceName();

    // Prepares source; on failure fills error and returns its status.  A pipe
    // is read whole, up to maxSpool bytes (0: the kernel's own bound).
    int32_t open(const WpgHostFilter& filter, const WpgHostSource& source, int32_t operation,
                 uint64_t maxSpool, WpgHostError* error);
    bool isFile() const
    {
        return kind_ == WPG_HOST_FILE;
    }
    void close();

    struct Stream;

  private:
    int32_t kind_ = 0;
    std::unique_ptr<Stream> stream_;
};

// A destination as the kernel reaches it, the same way.
class DestinationName : public KernelName
{
  public:
    DestinationName();
    ~DestinationName();

    int32_t open(const WpgHostFilter& filter, WpgHostDestination& destination, WpgHostError* error);
    // True when a write went past the memory destination's bound.
    bool overflowed() const;
    // True when any write fell short, the end record and the length patch
    // included, whose results the filter does not examine.
    bool writeFailed() const;
    // After a successful save: hands the bytes to the destination (memory),
    // moves the descriptor past them, or copies the temporary file there.
    int32_t finish(WpgHostError* error);
    void close();

    struct Stream;

  private:
    WpgHostDestination* destination_ = nullptr;
    std::unique_ptr<Stream> stream_;
};

}  // namespace wpghost

#endif

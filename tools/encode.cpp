// wpgtool encode: a PNG or netpbm image mapped onto a WPG palette and saved
// through the filter.
#include <cerrno>
#include <new>

#include <sys/stat.h>

#include "commands.h"
#include "fs_util.h"
#include "raster.h"
#include "std_streams.h"

namespace wpgtool
{

namespace
{

constexpr uint32_t WPG_MAX_SIDE = 65535;

bool checkInput(const std::string& path, std::string& error)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot open: " + errnoText(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "is a folder, not a file";
        return false;
    }
    return true;
}

// What the user can do about colours that do not fit.
std::string colourAdvice(const WpgHostMapRequest& request)
{
    if (request.depth == 0) {
        return " (use --reduce to reduce them by median cut)";
    }
    if (request.depth == 1) {
        return " (use --reduce to turn it into black and white, or --depth 4 or 8)";
    }
    return " (use --reduce to reduce them by median cut, or a larger --depth)";
}

// Releases a mapped image's indexes.
struct MappedGuard {
    WpgHostMapped* mapped;
    ~MappedGuard()
    {
        wpgHostFreeMapped(mapped);
    }
};

}  // namespace

bool encodeFile(const WpgHostFilter* filter, const std::string& input, const std::string& output,
                const WpgHostMapRequest& request, bool force, std::vector<std::string>& notes,
                std::string& error)
{
    if (!isStdName(input) && !checkInput(input, error)) {
        return false;
    }
    if (!isStdName(output) && !force && pathExists(output)) {
        error = output + " already exists (use --force to overwrite it)";
        return false;
    }
    WpgHostMapped mapped{};
    const MappedGuard release{&mapped};
    try {
        Raster raster;
        if (!readImageFile(input, WPG_MAX_SIDE, raster, notes, error)) {
            return false;
        }
        std::vector<uint8_t> paletteStore;
        const WpgHostPicture picture = pictureOf(raster, paletteStore);
        WpgHostError failure;
        const int32_t status = wpgHostMapColours(&picture, &request, &mapped, &failure);
        if (mapped.flattened) {
            notes.push_back("transparency flattened onto a white background");
        }
        if (status != WPG_HOST_OK) {
            error = failure.text;
            if (status == WPG_HOST_ERR_COLOURS) {
                error += colourAdvice(request);
            }
            return false;
        }
    } catch (const std::bad_alloc&) {
        error = "not enough memory to hold the image";
        return false;
    }
    if (mapped.reduced) {
        notes.push_back(
            mapped.depth == 1
                ? std::string("colours turned into black and white by luminance")
                : "reduced " +
                      (mapped.sourceColours > 256 ? std::string("more than 256")
                                                  : std::to_string(mapped.sourceColours)) +
                      " colours to " + std::to_string(mapped.colorsUsed) + " by median cut");
    }

    const WpgHostSaveImage image = wpgHostMappedImage(&mapped);
    WpgHostError failure;
    if (isStdName(output)) {
        // The filter seeks back to fill in the bitmap's length, so the file
        // is made in an anonymous temporary file and copied out.
        const int fd = createAnonymousFile();
        if (fd < 0) {
            error = "cannot create a temporary file for standard output: " + errnoText(errno);
            return false;
        }
        WpgHostDestination destination = wpgHostDescriptorDestination(fd);
        bool ok = wpgHostSave(filter, &destination, &image, &failure) == WPG_HOST_OK;
        if (!ok) {
            error = failure.text;
        } else {
            setBinaryMode(stdout);
            ok = copyToStream(fd, stdout, error);
        }
        closeAnonymousFile(fd);
        return ok;
    }
    PendingOutput pending;
    if (!pending.create(output, error)) {
        return false;
    }
    const std::string temp = pending.tempPath();
    WpgHostDestination destination = wpgHostFileDestination(temp.c_str());
    if (wpgHostSave(filter, &destination, &image, &failure) != WPG_HOST_OK) {
        error = failure.text;
        return false;
    }
    return pending.commit(force, error);
}

}  // namespace wpgtool

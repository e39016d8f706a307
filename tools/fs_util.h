// Paths, directories and output files that appear complete or not at all.
#ifndef WPGTOOL_FS_UTIL_H
#define WPGTOOL_FS_UTIL_H

#include <cstdio>
#include <string>

namespace wpgtool
{

std::string errnoText(int err);
bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);
// Creates the directory and its missing parents.
bool makeDirectories(const std::string& dir, std::string& error);
std::string dirName(const std::string& path);
std::string baseName(const std::string& path);
// "a/b.png" with "wpg" gives "a/b.wpg"; a name without extension gets one.
std::string replaceExtension(const std::string& path, const std::string& ext);
std::string joinPath(const std::string& dir, const std::string& name);
// True when the path names a folder part, not only a file name.
bool hasFolder(const std::string& path);
// The folder holding the running executable, or "" when unknown.
std::string executableDir();
bool stderrIsTerminal();

// Removes registered temporary files when the process is interrupted.
void installInterruptCleanup();

// An output written under a temporary name in the same folder and renamed to
// its final name only once complete; removed when it is abandoned.
class PendingOutput
{
  public:
    PendingOutput() = default;
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput();

    // Creates the empty temporary file.
    bool create(const std::string& finalPath, std::string& error);
    const std::string& tempPath() const
    {
        return temp_;
    }
    // Opens the temporary file for writing (the caller closes the stream).
    std::FILE* openStream(std::string& error);
    // Moves the file to its final name; without force an existing file stays.
    bool commit(bool force, std::string& error);
    void discard();

  private:
    std::string final_;
    std::string temp_;
    int slot_ = -1;
    bool live_ = false;
};

}  // namespace wpgtool

#endif

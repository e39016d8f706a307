// Paths, directories and output files that appear complete or not at all.
#ifndef WPGTOOL_FS_UTIL_H
#define WPGTOOL_FS_UTIL_H

#include <compare>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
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
// True when the path ends in a folder separator, so it can only name a folder.
bool endsWithSeparator(const std::string& path);

// What makes a file the same file however its name is spelled: its device and
// inode number, or on Windows its volume serial number and file index.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t index = 0;
    auto operator<=>(const FileIdentity&) const = default;
};
// The identity of an existing file or folder, symbolic links followed; false
// when there is none to be had.
bool fileIdentity(const std::string& path, FileIdentity& id);

// Equal for two paths exactly when they name the same file, also one that does
// not exist yet: an existing file by its own identity, else by its folder's
// identity and its name (without regard to case on Windows). When the folder
// does not exist either, the path as spelled stands in.
struct PathIdentity {
    enum Kind { Spelled, InFolder, Existing } kind = Spelled;
    FileIdentity id;   // the file's own (Existing) or its folder's (InFolder)
    std::string name;  // the name in that folder (InFolder), the path (Spelled)
    auto operator<=>(const PathIdentity&) const = default;
};
// The identities of folders, each looked up once for its spelling: the
// outputs of a batch mostly lie in one folder.
class FolderIdentities
{
  public:
    bool lookup(const std::string& folder, FileIdentity& id);

  private:
    std::map<std::string, std::optional<FileIdentity>> known_;
};
PathIdentity pathIdentity(const std::string& path, FolderIdentities* folders = nullptr);

// True for an existing file that is neither a regular file nor a folder: a
// device, a FIFO, a socket (symbolic links followed). An output there is
// written into in place, never renamed over, since replacing it would break
// it for every other program that uses it.
bool isSpecialFile(const std::string& path);
// Opens such a file for writing, without creating or truncating anything;
// null with "cannot write PATH: reason".
std::FILE* openInPlace(const std::string& path, std::string& error);

// The temporary name the tool gives an output while it is written:
// ".NAME.PID-N.part" beside it.
bool isTempName(const std::string& name, long& pid);
// Removes, in the folder, the temporary files of runs of this user whose
// process is gone (killed before it could remove them); the count removed.
int removeStaleTemps(const std::string& folder);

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
    // Opens the temporary file for writing, from its start (the caller
    // closes the stream). The first stream takes the descriptor create()
    // opened; a later one opens the file again, emptied.
    std::FILE* openStream(std::string& error);
    // Moves the file to its final name; without force an existing file stays.
    // A file replaced under force hands its mode bits on to the new one, and
    // its owner and group when the process may set them (running as root).
    bool commit(bool force, std::string& error);
    void discard();

  private:
    std::string final_;  // where the file goes: through a symbolic link, the file it names
    std::string named_;  // as the user named it, for messages
    std::string temp_;
    int slot_ = -1;
    int fd_ = -1;  // from create(), until a stream takes it
    bool live_ = false;
};

}  // namespace wpgtool

#endif

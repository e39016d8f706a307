/*
 * Handles paths, the identity of files, and outputs that appear under their final name only once
 * complete. PendingOutput::create makes a uniquely named temporary in the target's folder, the
 * caller writes it by path or through openStream, and commit renames it into place while discard
 * or the destructor deletes it. Until then its path normally sits in a fixed table of slots, which
 * the signal handler walks to unlink leftovers. removeStaleTemps finds temporaries of processes
 * that have ended by parsing the same name pattern, so create and isTempName must agree on it.
 */
#include "fs_util.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>

#include <dirent.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/syscall.h>
#endif
#endif

namespace wpgtool
{

namespace
{

#if defined(_WIN32)
constexpr const char* SEPARATORS = "/\\";
#else
constexpr const char* SEPARATORS = "/";
#endif

bool isSeparator(char c)
{
    // strchr also matches the terminating zero of SEPARATORS, so '\0' would count as a separator
    // without the first test.
    return c != '\0' && std::strchr(SEPARATORS, c) != nullptr;
}

// Temporary files to remove on an interrupt; plain storage so that the signal
// handler touches nothing but atomics, fixed buffers and unlink.
constexpr int CLEANUP_SLOTS = 512;
// Includes the terminating zero, so the longest path that fits has 4095 bytes.
constexpr size_t CLEANUP_PATH_MAX = 4096;
// A slot goes from FREE to FILLING to READY and back to FREE. The handler acts on READY alone, so
// it never unlinks a half-copied path.
enum SlotState { SLOT_FREE = 0, SLOT_FILLING = 1, SLOT_READY = 2 };
struct CleanupSlot {
    std::atomic<int> state{SLOT_FREE};
    // Meaningful only while the state is READY; a freed slot keeps its old text.
    char path[CLEANUP_PATH_MAX];
};
CleanupSlot g_cleanup[CLEANUP_SLOTS];
std::atomic<unsigned> g_tempCounter{0};

// Returns the claimed slot, or -1 when the path is too long or the table is full. unregisterTemp
// accepts -1 and does nothing.
int registerTemp(const std::string& path)
{
    if (path.size() >= CLEANUP_PATH_MAX) {
        return -1;
    }
    for (int i = 0; i < CLEANUP_SLOTS; ++i) {
        // Set anew on each turn, because a failed exchange overwrites it with the state it found.
        int expected = SLOT_FREE;
        if (g_cleanup[i].state.compare_exchange_strong(expected, SLOT_FILLING)) {
            std::memcpy(g_cleanup[i].path, path.c_str(), path.size() + 1);
            // Stored after the copy, so whoever sees READY also sees the whole path.
            g_cleanup[i].state.store(SLOT_READY);
            return i;
        }
    }
    return -1;
}

void unregisterTemp(int slot)
{
    if (slot >= 0) {
        // Callers rename or unlink the file first; an interrupt in between merely tries to unlink
        // a name that is gone.
        g_cleanup[slot].state.store(SLOT_FREE);
    }
}

extern "C" void onInterrupt(int sig)
{
    for (auto& slot : g_cleanup) {
        if (slot.state.load() == SLOT_READY) {
#if defined(_WIN32)
            _unlink(slot.path);
#else
            unlink(slot.path);
#endif
        }
    }
    // With the default action back, raising the signal again ends the process by that signal, so
    // the parent sees an interrupted run and not a normal exit.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

#if !defined(_WIN32)
// Gives the new file the mode bits of the file it is about to replace, and its
// owner and group when running as root (the owner first: a change of owner
// clears the set-user-ID and set-group-ID bits).
bool inheritAttributes(const std::string& replaced, const std::string& file, std::string& error)
{
    struct stat st;
    if (::stat(replaced.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return true;  // nothing there to take after; the rename reports what it finds
    }
    if (geteuid() == 0 && ::chown(file.c_str(), st.st_uid, st.st_gid) != 0) {
        error =
            "cannot give the new " + replaced + " the owner of the old one: " + errnoText(errno);
        return false;
    }
    // The mask drops the file type and keeps the permissions with the set-ID and sticky bits:
    // 0100644 becomes 0644.
    if (::chmod(file.c_str(), st.st_mode & 07777) != 0) {
        error = "cannot give the new " + replaced + " the mode of the old one: " + errnoText(errno);
        return false;
    }
    return true;
}
#endif

// Asked once: it names every temporary file of the run.
int processId()
{
#if defined(_WIN32)
    static const int id = _getpid();
#else
    static const int id = static_cast<int>(getpid());
#endif
    return id;
}

}  // namespace

std::string errnoText(int err)
{
    std::string text = std::strerror(err);
    if (!text.empty()) {
        // Lowered to read on after a colon. The cast matters because tolower is undefined for
        // negative char values.
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// Follows links, so a link to nothing counts as absent, as does a path that stat cannot reach.
bool pathExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Works upwards first: for "a/b/c" it recurses into "a/b", then "a", and creates folders on the
// way back, starting below the first one that exists.
bool makeDirectories(const std::string& dir, std::string& error)
{
    if (dir.empty() || isDirectory(dir)) {
        return true;
    }
    const std::string parent = dirName(dir);
    // dirName returns "/" and "." unchanged, which is where the recursion has to stop.
    if (parent != dir && !makeDirectories(parent, error)) {
        return false;
    }
#if defined(_WIN32)
    const int rc = _mkdir(dir.c_str());
#else
    const int rc = ::mkdir(dir.c_str(), 0777);
#endif
    // EEXIST is fine if a folder is there: another process may have made it since the test above,
    // or the path was "a/b/", whose parent "a/b" was just created by the recursion.
    if (rc != 0 && !(errno == EEXIST && isDirectory(dir))) {
        error = "cannot create the folder " + dir + ": " + errnoText(errno);
        return false;
    }
    return true;
}

std::string dirName(const std::string& path)
{
    size_t slash = path.find_last_of(SEPARATORS);
    if (slash == std::string::npos) {
        return ".";
    }
    // Skips a run of separators, so "a//b" gives "a"; in "//x" it reaches 0 and the result below
    // is "/".
    while (slash > 0 && isSeparator(path[slash - 1])) {
        --slash;
    }
#if defined(_WIN32)
    // "C:\x" lies in the root "C:\"; "C:" alone is the drive's current folder.
    if (slash == 2 && path[1] == ':') {
        return path.substr(0, 3);
    }
#endif
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// A path that ends in a separator gives an empty name.
std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of(SEPARATORS);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string replaceExtension(const std::string& path, const std::string& ext)
{
    const size_t slash = path.find_last_of(SEPARATORS);
    const size_t dot = path.rfind('.');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // A dot in a folder name or at the start of the file name begins no extension: "a.b/c" and
    // ".rc" get the new one appended, while "x.tar.gz" loses only ".gz".
    if (dot == std::string::npos || dot <= nameStart) {
        return path + "." + ext;
    }
    return path.substr(0, dot) + "." + ext;
}

bool endsWithSeparator(const std::string& path)
{
    return !path.empty() && isSeparator(path.back());
}

// Links are followed, so different spellings of one file give the same pair. On failure id is left
// untouched.
bool fileIdentity(const std::string& path, FileIdentity& id)
{
#if defined(_WIN32)
    // Names there ignore case and have other spellings (short names), so only
    // the file system can tell. Folders open only with backup semantics.
    const HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok) {
        return false;
    }
    id.device = info.dwVolumeSerialNumber;
    id.index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return true;
#else
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    id.device = static_cast<uint64_t>(st.st_dev);
    id.index = static_cast<uint64_t>(st.st_ino);
    return true;
#endif
}

// Asks the file system once per spelling of a folder. A failure is remembered too, as an empty
// entry, so a folder created later still counts as missing here.
bool FolderIdentities::lookup(const std::string& folder, FileIdentity& id)
{
    const auto [at, fresh] = known_.try_emplace(folder);
    if (fresh) {
        FileIdentity found;
        if (fileIdentity(folder, found)) {
            at->second = found;
        }
    }
    if (!at->second) {
        return false;
    }
    id = *at->second;
    return true;
}

// Uses the strongest key available: the file's own identity, else its folder's identity plus the
// name, else the bare spelling. With "out" present and no file in it yet, "out/a.wpg" and
// "./out/a.wpg" get the same folder id and name.
PathIdentity pathIdentity(const std::string& path, FolderIdentities* folders)
{
    PathIdentity key;
    if (fileIdentity(path, key.id)) {
        key.kind = PathIdentity::Existing;
        return key;
    }
    // A path ending in a separator has no file name to pair with a folder, so it falls through to
    // its spelling.
    const std::string folder = endsWithSeparator(path) ? std::string() : dirName(path);
    if (!folder.empty() &&
        (folders != nullptr ? folders->lookup(folder, key.id) : fileIdentity(folder, key.id))) {
        key.kind = PathIdentity::InFolder;
        key.name = baseName(path);
#if defined(_WIN32)
        for (char& c : key.name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
#endif
        return key;
    }
    // Spelled keys share the default id and differ by name alone.
    key.id = FileIdentity{};
    key.kind = PathIdentity::Spelled;
    key.name = path;
    return key;
}

bool isSpecialFile(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::FILE* openInPlace(const std::string& path, std::string& error)
{
#if defined(_WIN32)
    std::FILE* f = std::fopen(path.c_str(), "r+b");
#else
    // No O_CREAT and no O_TRUNC: the file is there and stays what it is.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    // Unlike fopen, fdopen with "wb" does not truncate.
    std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (f == nullptr && fd >= 0) {
        // close may change errno, and the message below needs the cause of the first failure.
        const int err = errno;
        ::close(fd);
        errno = err;
    }
#endif
    if (f == nullptr) {
        error = "cannot write " + path + ": " + errnoText(errno);
    }
    return f;
}

// Parses from the end, since NAME may itself hold dots, dashes and digits. In ".a.wpg.123-4.part"
// the counter is 4, the dash is at index 10, the process id 123 starts at index 7, and the dot
// before it ends the name.
bool isTempName(const std::string& name, long& pid)
{
    // "." NAME "." DIGITS "-" DIGITS ".part", with a NAME of at least one byte.
    constexpr const char* SUFFIX = ".part";
    const size_t suffix = std::strlen(SUFFIX);
    if (name.size() < 1 + 1 + 1 + 1 + 1 + 1 + suffix || name[0] != '.' ||
        name.compare(name.size() - suffix, suffix, SUFFIX) != 0) {
        return false;
    }
    size_t at = name.size() - suffix;
    const size_t counterEnd = at;
    while (at > 0 && std::isdigit(static_cast<unsigned char>(name[at - 1]))) {
        --at;
    }
    if (at == counterEnd || at == 0 || name[at - 1] != '-') {
        return false;
    }
    // Steps onto the dash, which is also where the process id's digits end.
    const size_t pidEnd = --at;
    while (at > 0 && std::isdigit(static_cast<unsigned char>(name[at - 1]))) {
        --at;
    }
    // Nine digits at most keep stol within a 32-bit long. Three bytes must precede the id: the
    // leading dot, one byte of NAME and the dot after it.
    if (at == pidEnd || pidEnd - at > 9 || at < 3 || name[at - 1] != '.') {
        return false;
    }
    pid = std::stol(name.substr(at, pidEnd - at));
    // Zero is refused because kill would take it for the caller's own process group and report it
    // alive.
    return pid > 0;
}

namespace
{

bool processAlive(long pid)
{
#if defined(_WIN32)
    const HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) {
        // Refused access means a process of another user is there.
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    DWORD code = 0;
    const bool running = GetExitCodeProcess(h, &code) != 0 && code == STILL_ACTIVE;
    CloseHandle(h);
    return running;
#else
    // Signal 0 only probes. A refusal such as EPERM still proves that the process exists, so ESRCH
    // alone means it is gone.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#endif
}

}  // namespace

int removeStaleTemps(const std::string& folder)
{
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) {
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        long pid = 0;
        // This run's own temporaries may still be in use. An id that now belongs to another
        // process also keeps its file.
        if (!isTempName(name, pid) || pid == processId() || processAlive(pid)) {
            continue;
        }
        const std::string path = joinPath(folder, name);
#if defined(_WIN32)
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (_unlink(path.c_str()) == 0) {
            ++removed;
        }
#else
        // Only this user's own regular files, never what a link points at.
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            continue;
        }
        if (::unlink(path.c_str()) == 0) {
            ++removed;
        }
#endif
    }
    ::closedir(dir);
    return removed;
}

bool hasFolder(const std::string& path)
{
    return path.find_first_of(SEPARATORS) != std::string::npos;
}

std::string joinPath(const std::string& dir, const std::string& name)
{
    if (dir.empty() || dir == ".") {
        return name;
    }
    // "/" and "a" give "/a", not "//a".
    return isSeparator(dir.back()) ? dir + name : dir + "/" + name;
}

std::string executableDir()
{
#if defined(_WIN32)
    char buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return "";
    }
    return dirName(std::string(buffer, n));
#else
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // An empty result means the folder is unknown, for instance where there is no /proc. readlink
    // adds no terminating zero, so the string is built from the length.
    if (n <= 0) {
        return "";
    }
    return dirName(std::string(buffer, static_cast<size_t>(n)));
#endif
}

bool stderrIsTerminal()
{
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

void installInterruptCleanup()
{
    // On POSIX systems these are the signals that create blocks while it makes and registers a
    // file; the two sets belong together.
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
#if !defined(_WIN32)
    std::signal(SIGHUP, onInterrupt);
#endif
}

PendingOutput::~PendingOutput()
{
    // Does nothing after a successful commit, which clears both the descriptor and live_.
    discard();
}

bool PendingOutput::create(const std::string& finalPath, std::string& error)
{
    final_ = finalPath;
    named_ = finalPath;
#if !defined(_WIN32)
    // An output named through a symbolic link replaces the file the link
    // points at, in that file's folder, and the link stays.
    struct stat link;
    if (::lstat(finalPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // If the link cannot be resolved, final_ stays the link itself. The result is allocated by
        // realpath and must be freed.
        if (char* target = ::realpath(finalPath.c_str(), nullptr)) {
            final_ = target;
            std::free(target);
        }
    }
#endif
    // The temporary shares the target's folder because a rename or hard link cannot cross file
    // systems.
    const std::string dir = dirName(final_);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Appended piece by piece: GCC 12 at -O3 takes `"." + std::string` for an
        // overlapping copy and warns (-Wrestrict) where none can happen.
        std::string name = ".";
        // For "out/a.wpg", process 123 and counter 4, the file is "out/.a.wpg.123-4.part".
        name += baseName(final_);
        name += ".";
        name += std::to_string(processId());
        name += "-";
        name += std::to_string(g_tempCounter++);
        name += ".part";
        std::string candidate = dir == "." && final_.find_first_of(SEPARATORS) == std::string::npos
                                    ? name
                                    : joinPath(dir, name);
#if defined(_WIN32)
        const int fd = _open(candidate.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                             _S_IREAD | _S_IWRITE);
        const int err = errno;
#else
        // The interrupts wait while the file is created and registered: one
        // that came between the two would leave the file behind.
        sigset_t interrupts;
        sigset_t before;
        sigemptyset(&interrupts);
        sigaddset(&interrupts, SIGINT);
        sigaddset(&interrupts, SIGTERM);
        sigaddset(&interrupts, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &interrupts, &before);
        const int fd = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        // Saved at once, since the calls that follow may change errno.
        const int err = errno;
        if (fd >= 0) {
            slot_ = registerTemp(candidate);
        }
        // A signal that arrived meanwhile is delivered now, when the handler can find the slot.
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
        // Only a taken name is worth another try; the counter makes the next one different.
        if (fd < 0 && err == EEXIST) {
            continue;
        }
        if (fd < 0) {
            error = "cannot create " + finalPath + ": " + errnoText(err);
            return false;
        }
#if defined(_WIN32)
        // Registered before anything is written, so an interrupt never leaves it behind.
        slot_ = registerTemp(candidate);
#endif
#if defined(_WIN32)
        _close(fd);
#else
        // Kept for the first stream, which need not open the file again.
        fd_ = fd;
#endif
        temp_ = std::move(candidate);
        live_ = true;
        return true;
    }
    error = "cannot create a temporary file next to " + finalPath;
    return false;
}

// The first call uses the descriptor left by create; later calls reopen the path and truncate it.
// The caller closes the stream.
std::FILE* PendingOutput::openStream(std::string& error)
{
#if !defined(_WIN32)
    if (fd_ >= 0) {
        std::FILE* f = ::fdopen(fd_, "wb");
        if (f != nullptr) {
            // The stream owns the descriptor now, and a second close from commit or discard could
            // hit an unrelated file.
            fd_ = -1;
            return f;
        }
        ::close(fd_);
        fd_ = -1;
    }
#endif
    std::FILE* f = std::fopen(temp_.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot write " + named_ + ": " + errnoText(errno);
    }
    return f;
}

// Close any stream first: buffered data is not flushed here. Either outcome ends the pending
// state, since a failed move deletes the temporary.
bool PendingOutput::commit(bool force, std::string& error)
{
    if (!live_) {
        error = "nothing to move into place";
        return false;
    }
#if !defined(_WIN32)
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
#endif
#if defined(_WIN32)
    const bool moved =
        MoveFileExA(temp_.c_str(), final_.c_str(), force ? MOVEFILE_REPLACE_EXISTING : 0) != 0;
    const DWORD lastError = moved ? 0 : GetLastError();
    const bool exists = lastError == ERROR_ALREADY_EXISTS || lastError == ERROR_FILE_EXISTS;
    // The Windows error is not an errno value, so EIO stands in for the message.
    const int err = moved ? 0 : EIO;
#else
    bool moved = false;
    bool exists = false;
    int err = 0;
    if (force) {
        // Done before the rename, so the file never appears under its final name with the wrong
        // mode or owner.
        if (!inheritAttributes(final_, temp_, error)) {
            discard();
            return false;
        }
        moved = ::rename(temp_.c_str(), final_.c_str()) == 0;
        err = moved ? 0 : errno;
    } else {
#if defined(__linux__) && defined(SYS_renameat2)
        // Atomic "rename unless the target exists".
        moved = syscall(SYS_renameat2, AT_FDCWD, temp_.c_str(), AT_FDCWD, final_.c_str(),
                        RENAME_NOREPLACE) == 0;
        err = moved ? 0 : errno;
        // EINVAL comes from file systems without the no-replace flag and ENOSYS from kernels
        // without the call. Other errors, EEXIST among them, are final.
        if (!moved && (err == EINVAL || err == ENOSYS))
#endif
        {
            // A hard link fails when the target exists, as the rename above does.
            moved = ::link(temp_.c_str(), final_.c_str()) == 0;
            err = moved ? 0 : errno;
            // The file now has two names, and the temporary one has to go.
            if (moved) {
                ::unlink(temp_.c_str());
            }
        }
        exists = !moved && err == EEXIST;
    }
#endif
    if (!moved) {
        // Messages use the name the caller gave, not the link's target.
        error = exists ? named_ + " already exists (use --force to overwrite it)"
                       : "cannot move the finished file to " + named_ + ": " + errnoText(err);
        discard();
        return false;
    }
    // The temporary name no longer exists, so it is only forgotten, and clearing live_ keeps the
    // destructor from acting on it.
    unregisterTemp(slot_);
    slot_ = -1;
    live_ = false;
    return true;
}

// Can be called repeatedly: the descriptor and live_ are cleared as they are dealt with.
void PendingOutput::discard()
{
#if !defined(_WIN32)
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
#endif
    if (!live_) {
        return;
    }
#if defined(_WIN32)
    _unlink(temp_.c_str());
#else
    ::unlink(temp_.c_str());
#endif
    // Freed after the unlink, so an interrupt just before it still finds the file in the table.
    unregisterTemp(slot_);
    slot_ = -1;
    live_ = false;
}

}  // namespace wpgtool

// Standard input and output as files: "-" names them, and an input that is
// no regular file (standard input, /dev/stdin on a pipe, a named pipe) is
// copied to a temporary file first, since the filter seeks in what it reads.
#ifndef WPGTOOL_STD_STREAMS_H
#define WPGTOOL_STD_STREAMS_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "hostkit/wpghost.h"

namespace wpgtool
{

// The name of standard input and, after -o, of standard output.
inline bool isStdName(const std::string& path)
{
    return path == "-";
}

// The most bytes a spooled input may hold: the kernel's file offsets are
// signed 32-bit numbers.
constexpr uint64_t SPOOL_LIMIT = 0x7FFFFFFF;

// Creates a temporary file that only this user may read and that has no
// name left (on Windows it goes when closed); its descriptor, or -1 with errno.
int createAnonymousFile();
void closeAnonymousFile(int fd);

// Puts standard input or output into binary mode (Windows); a no-op elsewhere.
void setBinaryMode(std::FILE* stream);

// Copies the whole of a seekable descriptor, from its start, to a stream.
bool copyToStream(int fd, std::FILE* out, std::string& error);

// An input as the host layer takes it: a regular file by its name, else its
// bytes spooled to an anonymous temporary file.
class InputFile
{
  public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Opens the input: "-" is standard input. False with the reason.
    bool open(const std::string& path, std::string& error);
    // The source of one host-layer call; a spooled input is read from its
    // start each time.
    WpgHostSource source();
    bool spooled() const
    {
        return fd_ >= 0;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace wpgtool

#endif

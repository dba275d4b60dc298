#pragma once
// Raw, unbuffered file handles and pipe ends. Every descriptor is close-on-exec.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/expected.h"

namespace orvessa::platform {

// Owns one descriptor; closes it when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A file opened for writing without any buffering in the process.
class File {
public:
    // Create if missing, append to the end.
    static Expected<File> open_append(const std::filesystem::path& path, unsigned mode = 0600);
    // Create if missing, truncate.
    static Expected<File> open_truncate(const std::filesystem::path& path, unsigned mode = 0600);
    // Both refuse a FIFO, a device or a folder under that name without blocking and without touching it.

    // Whether path still names this open file (false once it was deleted, or moved or replaced by a rename).
    bool is_at(const std::filesystem::path& path) const;
    Expected<std::uint64_t> size() const;
    // Writes every byte (one system call in the normal case); false on failure.
    bool write_all(std::string_view bytes);
    // Flushes the file's data to the disk.
    Status sync();
    bool is_open() const { return fd_.valid(); }
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
};

// The read end of a pipe from a child.
class ReadPipe {
public:
    ReadPipe() = default;
    explicit ReadPipe(UniqueFd fd) : fd_(std::move(fd)) {}
    // Bytes read, 0 at end of stream, -1 on an error other than an interruption (which is retried).
    long read(char* buffer, std::size_t size);
    bool valid() const { return fd_.valid(); }

private:
    UniqueFd fd_;
};

// A pipe inside the process (both ends close-on-exec, never inherited).
struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};
Expected<PipeEnds> open_pipe();

// Writes every byte to the descriptor, retrying after interruptions; false on failure, with errno set.
bool write_fully(int fd, std::string_view bytes);

// Writes to the process's standard output; errors are ignored.
void write_stdout(std::string_view bytes);
// True when nothing written to standard output can reach anyone: it is closed, or it is the null device (a
// launcher that throws the program's output away). Writing there costs a system call each.
bool stdout_goes_nowhere();
// Gives a closed standard input, output or error the null device. Otherwise the next file the program opens
// takes its number, and whatever a library prints to the console lands in that file. Call while the program
// has only one thread.
void fill_closed_standard_streams();

// fsync of a folder, so that a rename inside it survives a crash.
Status sync_directory(const std::filesystem::path& dir);

}  // namespace orvessa::platform

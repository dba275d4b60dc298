// Descriptors here are C runtime descriptors over Windows handles (_open_osfhandle), so that the seam keeps one
// handle type; every handle is made non-inheritable, and a child receives only what it is given explicitly.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "platform/file.h"
#include "platform/win32/wide.h"

namespace orvessa::platform {

namespace {

HANDLE os_handle(int fd) { return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

Expected<int> open_for_writing(const std::filesystem::path& path, DWORD access, DWORD disposition) {
    // Others may read, and rename or delete the file (log rotation, tests) while it is open.
    HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(win32::last_error_text());
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        return fail(win32::error_text(ERROR_INVALID_PARAMETER));
    }
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return fail(win32::error_text(ERROR_TOO_MANY_OPEN_FILES));
    }
    return fd;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = fd;
}

Expected<File> File::open_append(const std::filesystem::path& path, unsigned) {
    // Append-only access: every write lands at the end, whoever else writes.
    auto fd = open_for_writing(path, FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS);
    if (!fd) return fail(fd.error());
    File f;
    f.fd_.reset(*fd);
    return f;
}

Expected<File> File::open_truncate(const std::filesystem::path& path, unsigned) {
    auto fd = open_for_writing(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (!fd) return fail(fd.error());
    File f;
    f.fd_.reset(*fd);
    return f;
}

bool File::is_at(const std::filesystem::path& path) const {
    BY_HANDLE_FILE_INFORMATION open_file{}, named{};
    if (!::GetFileInformationByHandle(os_handle(fd_.get()), &open_file)) return false;
    // A deleted file that is still open keeps its name until the last handle closes; it is gone all the same.
    FILE_STANDARD_INFO standard{};
    if (::GetFileInformationByHandleEx(os_handle(fd_.get()), FileStandardInfo, &standard, sizeof standard) &&
        standard.DeletePending)
        return false;
    // Opened for nothing but its identity, sharing everything, so that it disturbs no writer.
    win32::Handle other(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!other.valid() || !::GetFileInformationByHandle(other.get(), &named)) return false;
    return open_file.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
           open_file.nFileIndexHigh == named.nFileIndexHigh && open_file.nFileIndexLow == named.nFileIndexLow;
}

Expected<std::uint64_t> File::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(os_handle(fd_.get()), &size)) return fail(win32::last_error_text());
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool File::write_all(std::string_view bytes) { return write_fully(fd_.get(), bytes); }

Status File::sync() {
    if (!::FlushFileBuffers(os_handle(fd_.get()))) return fail(win32::last_error_text());
    return {};
}

long ReadPipe::read(char* buffer, std::size_t size) {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(size > 0x10000000 ? 0x10000000 : size);
    if (::ReadFile(os_handle(fd_.get()), buffer, want, &got, nullptr)) return static_cast<long>(got);
    // The writer closing its end is the pipe's end of stream.
    DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    return -1;
}

Expected<PipeEnds> open_pipe() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &sa, 0)) return fail(win32::last_error_text());
    int read_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY);
    if (read_fd < 0) {
        ::CloseHandle(read_end);
        ::CloseHandle(write_end);
        return fail(win32::error_text(ERROR_TOO_MANY_OPEN_FILES));
    }
    PipeEnds ends{UniqueFd(read_fd), UniqueFd()};
    int write_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_WRONLY | _O_BINARY);
    if (write_fd < 0) {
        ::CloseHandle(write_end);
        return fail(win32::error_text(ERROR_TOO_MANY_OPEN_FILES));
    }
    ends.write.reset(write_fd);
    return ends;
}

bool write_fully(int fd, std::string_view bytes) {
    HANDLE h = os_handle(fd);
    if (h == INVALID_HANDLE_VALUE) return false;
    while (!bytes.empty()) {
        DWORD slice = static_cast<DWORD>(bytes.size() > 0x10000000 ? 0x10000000 : bytes.size());
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), slice, &written, nullptr)) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

void write_stdout(std::string_view bytes) {
    HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return;
        bytes.remove_prefix(written);
    }
}

// A handle that is missing takes no number from the next file opened.
void fill_closed_standard_streams() {}

// A program of the GUI subsystem started from the desktop has no standard output at all.
bool stdout_goes_nowhere() {
    HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
    return h == nullptr || h == INVALID_HANDLE_VALUE;
}

// A replacing rename made with MOVEFILE_WRITE_THROUGH is on the disk when it returns; folders have nothing of
// their own to flush.
Status sync_directory(const std::filesystem::path&) { return {}; }

}  // namespace orvessa::platform

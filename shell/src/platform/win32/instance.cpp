// The single-instance guard: a named mutex in the session's namespace marks the running instance, and a named pipe
// beside it (its name carries the user's SID) carries a second launch's arguments and working folder to it. Both
// ends check that the process at the other end runs as the same user.
#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/instance.h"
#include "platform/win32/user.h"
#include "platform/win32/wide.h"

namespace orvessa::platform {

namespace {

constexpr std::size_t MESSAGE_LIMIT = 1 << 20;
constexpr auto CONNECT_WAIT = std::chrono::seconds(5);
constexpr auto CONNECT_RETRY = std::chrono::milliseconds(50);

// The user a process runs as, as an SID string; empty when it cannot be told.
std::wstring user_sid(HANDLE process) {
    std::vector<unsigned char> user = win32::token_user(process);
    if (user.empty()) return {};
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(win32::sid_of(user), &text)) return {};
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

std::wstring own_sid() { return user_sid(::GetCurrentProcess()); }

using win32::process_is_same_user;

bool read_exactly(HANDLE pipe, char* buffer, std::size_t size) {
    while (size > 0) {
        DWORD got = 0;
        if (!::ReadFile(pipe, buffer, static_cast<DWORD>(size), &got, nullptr) || got == 0) return false;
        buffer += got;
        size -= got;
    }
    return true;
}

bool write_exactly(HANDLE pipe, const char* buffer, std::size_t size) {
    while (size > 0) {
        DWORD written = 0;
        if (!::WriteFile(pipe, buffer, static_cast<DWORD>(size), &written, nullptr)) return false;
        buffer += written;
        size -= written;
    }
    return true;
}

// A message travels as its length (4 bytes, little-endian) and its bytes.
bool send_message(HANDLE pipe, const std::string& bytes) {
    unsigned char length[4];
    for (int i = 0; i < 4; ++i) length[i] = static_cast<unsigned char>(bytes.size() >> (8 * i));
    return write_exactly(pipe, reinterpret_cast<const char*>(length), 4) &&
           write_exactly(pipe, bytes.data(), bytes.size());
}

bool receive_message(HANDLE pipe, std::string& out, std::size_t limit) {
    unsigned char length[4];
    if (!read_exactly(pipe, reinterpret_cast<char*>(length), 4)) return false;
    std::size_t size = 0;
    for (int i = 0; i < 4; ++i) size |= static_cast<std::size_t>(length[i]) << (8 * i);
    if (size > limit) return false;
    out.assign(size, '\0');
    return read_exactly(pipe, out.data(), size);
}

void serve_connection(win32::Handle pipe, const std::function<void(HandOver)>& handler) {
    ULONG client = 0;
    if (!::GetNamedPipeClientProcessId(pipe.get(), &client) || !process_is_same_user(client)) return;
    std::string bytes;
    if (!receive_message(pipe.get(), bytes, MESSAGE_LIMIT)) return;
    HandOver message;
    if (!decode_hand_over(bytes, message)) return;
    send_message(pipe.get(), "ok");
    ::FlushFileBuffers(pipe.get());
    try {
        handler(std::move(message));
    } catch (...) {
        // A hand-over is a courtesy; nothing it does may end the listener.
    }
}

win32::Handle make_pipe_instance(const std::wstring& name, bool first) {
    DWORD mode = PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return win32::Handle(::CreateNamedPipeW(name.c_str(), mode,
                                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
}

}  // namespace

struct InstanceGuard::State {
    bool primary = false;
    win32::Handle mutex;  // held for the life of the process
    std::wstring pipe_name;
};

InstanceGuard::InstanceGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}
InstanceGuard::InstanceGuard(InstanceGuard&&) noexcept = default;
InstanceGuard& InstanceGuard::operator=(InstanceGuard&&) noexcept = default;
InstanceGuard::~InstanceGuard() = default;

bool InstanceGuard::primary() const { return state_ && state_->primary; }

Expected<InstanceGuard> InstanceGuard::acquire(const std::string& identifier) {
    std::wstring sid = own_sid();
    if (sid.empty()) return fail("The current user cannot be told: " + win32::last_error_text());
    auto state = std::make_unique<State>();
    std::wstring name = win32::widen(identifier) + L"-" + sid;
    state->pipe_name = L"\\\\.\\pipe\\" + name;
    std::wstring mutex_name = L"Local\\" + name;
    state->mutex.reset(::CreateMutexW(nullptr, TRUE, mutex_name.c_str()));
    DWORD error = ::GetLastError();
    if (!state->mutex.valid())
        return fail("The instance lock " + win32::narrow(mutex_name) + " cannot be taken: " + win32::error_text(error));
    state->primary = error != ERROR_ALREADY_EXISTS;
    return InstanceGuard(std::move(state));
}

Status InstanceGuard::hand_over(const std::vector<std::string>& arguments, const Activation& activation) const {
    HandOver message;
    message.arguments = arguments;
    message.activation = activation;
    std::error_code ec;
    message.working_directory = path_text(std::filesystem::current_path(ec));
    std::string bytes = encode_hand_over(message);

    const auto deadline = std::chrono::steady_clock::now() + CONNECT_WAIT;
    win32::Handle pipe;
    for (;;) {
        pipe.reset(::CreateFileW(state_->pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe.valid()) break;
        DWORD error = ::GetLastError();
        // The running instance takes its mutex before it opens the pipe, and serves one connection at a time.
        bool worth_waiting = error == ERROR_FILE_NOT_FOUND || error == ERROR_PIPE_BUSY;
        if (!worth_waiting || std::chrono::steady_clock::now() >= deadline)
            return fail("The running instance cannot be reached: " + win32::error_text(error));
        std::this_thread::sleep_for(CONNECT_RETRY);
    }
    ULONG server = 0;
    if (!::GetNamedPipeServerProcessId(pipe.get(), &server) || !process_is_same_user(server))
        return fail("The instance pipe belongs to another user.");
    if (!send_message(pipe.get(), bytes)) return fail("The running instance did not take the hand-over.");
    std::string answer;
    if (!receive_message(pipe.get(), answer, 64) || answer != "ok") return fail("The running instance did not answer.");
    return {};
}

Status InstanceGuard::listen(std::function<void(HandOver)> handler) {
    if (!primary()) return fail("Only the running instance listens for hand-overs.");
    // The first instance is made here, so that a name already taken (by anyone) is an error now, not later.
    win32::Handle first = make_pipe_instance(state_->pipe_name, true);
    if (!first.valid())
        return fail("The instance pipe " + win32::narrow(state_->pipe_name) + " cannot be opened: " +
                    win32::last_error_text());
    auto shared_handler = std::make_shared<std::function<void(HandOver)>>(std::move(handler));
    std::thread([name = state_->pipe_name, shared_handler, first = first.release()]() mutable {
        win32::Handle next(first);
        for (;;) {
            if (!next.valid()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                next = make_pipe_instance(name, false);
                continue;
            }
            BOOL connected = ::ConnectNamedPipe(next.get(), nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
            win32::Handle pipe = std::move(next);
            next = make_pipe_instance(name, false);
            if (!connected) continue;
            // Each connection on its own thread: a client that stalls holds up only itself.
            try {
                std::thread([pipe = std::move(pipe), shared_handler]() mutable {
                    serve_connection(std::move(pipe), *shared_handler);
                }).detach();
            } catch (const std::system_error&) {
            }
        }
    }).detach();
    return {};
}

struct FolderLock::State {
    win32::Handle file;
    bool held = false;
};

// These need the State of this side complete, so each side defines them (the same lines on both).
FolderLock::FolderLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
FolderLock::FolderLock(FolderLock&&) noexcept = default;
FolderLock& FolderLock::operator=(FolderLock&&) noexcept = default;
FolderLock::~FolderLock() = default;

bool FolderLock::held() const { return state_ && state_->held; }

// A byte-range lock rather than an unshared open: anything else that opens the file for a moment (a virus
// scanner, a backup) would make an unshared open fail as if another instance held it. The lock goes with the
// handle, so a process that ends, however it ends, lets go of it.
Expected<FolderLock> FolderLock::acquire(const std::filesystem::path& file) {
    auto state = std::make_unique<State>();
    const std::string name = path_text(file);
    state->file.reset(::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!state->file.valid()) return fail("The lock file " + name + " cannot be opened: " + win32::last_error_text());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(state->file.get(), &info))
        return fail("The lock file " + name + " cannot be read: " + win32::last_error_text());
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return fail("The lock file " + name + " is not a plain file.");
    OVERLAPPED at{};
    if (::LockFileEx(state->file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        state->held = true;
    } else {
        DWORD error = ::GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING)
            return fail("The lock file " + name + " cannot be locked: " + win32::error_text(error));
    }
    return FolderLock(std::move(state));
}

// Windows replaces no process image in place: a restart there would start the new program with the lock handles
// inherited and end this one. Until the Windows window exists nothing asks for a restart, and nothing is handed.
void take_handed_locks() {}

Status replace_process_image(const std::filesystem::path&, const std::vector<std::string>&, const InstanceGuard*,
                             const FolderLock*) {
    return fail("Restarting into a new version is not available on this system yet.");
}

}  // namespace orvessa::platform

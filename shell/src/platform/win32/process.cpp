// Processes on Windows. A launched child gets exactly three handles (the null device as input and its two pipes),
// named in an explicit handle list; it starts without a window. Its process handle stays open in the table below
// until reap_child has read the exit code, so that its id is never given to another process while an exit record
// still says "running".
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cwchar>
#include <map>
#include <mutex>
#include <optional>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/win32/wide.h"

namespace orvessa::platform {

namespace {

std::mutex children_mutex;
std::map<std::uint32_t, HANDLE> children;  // process handles of launched children not yet reaped

// Launches are serialised: the handles a child is to inherit are inheritable only for the moment of its own
// launch, so even a system that ignored the handle list could not pass one child's pipe to another.
std::mutex launch_mutex;

// The quoting that CommandLineToArgvW and the C runtime undo: backslashes double only before a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') line.append(2 * backslashes + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

std::wstring command_line(const std::wstring& program, const std::vector<std::string>& arguments) {
    std::wstring line;
    append_quoted(line, program);
    for (const auto& a : arguments) {
        line += L' ';
        append_quoted(line, win32::widen(a));
    }
    return line;
}

bool same_name(std::wstring_view entry, const std::wstring& name) {
    if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
    return ::CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                                  static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// The shell's own environment with the caller's variables added or replacing (names compare without case, as
// Windows does), as a double-NUL-terminated block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) entries.emplace_back(p);
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : extra) {
        std::wstring wide_name = win32::widen(name);
        std::wstring entry = wide_name + L"=" + win32::widen(value);
        bool replaced = false;
        for (auto& existing : entries) {
            // Entries of the form "=C:=C:\folder" (per-drive folders) have an empty name and never match.
            if (!wide_name.empty() && same_name(existing, wide_name)) {
                existing = entry;
                replaced = true;
                break;
            }
        }
        if (!replaced) entries.push_back(std::move(entry));
    }
    std::wstring out;
    for (const auto& e : entries) {
        out += e;
        out += L'\0';
    }
    if (entries.empty()) out += L'\0';
    out += L'\0';
    return out;
}

// A program without a folder part is looked for along the shell's own PATH (with ".exe" added when it has no
// extension), never in the current folder.
Expected<std::wstring> resolve_program(const std::filesystem::path& program) {
    if (program.empty()) return fail(win32::error_text(ERROR_FILE_NOT_FOUND));
    if (program.has_parent_path()) return program.wstring();
    auto search = env_var("PATH");
    if (!search || search->empty()) return fail(win32::error_text(ERROR_FILE_NOT_FOUND));
    std::wstring path = win32::widen(*search);
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::SearchPathW(path.c_str(), program.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(),
                                nullptr);
        if (n == 0) return fail(win32::error_text(ERROR_FILE_NOT_FOUND));
        if (n < found.size()) {
            found.resize(n);
            return found;
        }
        found.resize(n);
    }
}

win32::Handle open_null(DWORD access) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    return win32::Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The attribute list that names the only handles a child inherits.
class HandleList {
public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        ok_ = ::InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
              ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                          handles_.size() * sizeof(HANDLE), nullptr, nullptr);
    }
    ~HandleList() {
        if (list_ != nullptr && ok_) ::DeleteProcThreadAttributeList(list_);
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    bool ok() const { return ok_; }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool ok_ = false;
};

// Makes the handles inheritable for the length of one launch.
class InheritableFor {
public:
    explicit InheritableFor(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        for (HANDLE h : handles_) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    ~InheritableFor() {
        for (HANDLE h : handles_) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    }
    InheritableFor(const InheritableFor&) = delete;
    InheritableFor& operator=(const InheritableFor&) = delete;

private:
    std::vector<HANDLE> handles_;
};

struct Launched {
    win32::Handle process;
    DWORD pid = 0;
};

// CreateProcessW with the three standard handles, CREATE_NO_WINDOW and nothing else inherited.
Expected<Launched> create_hidden(const std::wstring& application, std::wstring line, const std::wstring* environment,
                                 const std::optional<std::filesystem::path>& working_directory, HANDLE in, HANDLE out,
                                 HANDLE err) {
    std::vector<HANDLE> inherited{in, out};
    if (err != out) inherited.push_back(err);
    std::lock_guard lock(launch_mutex);
    InheritableFor inheritable(inherited);
    HandleList list(inherited);
    if (!list.ok()) return fail(win32::last_error_text());

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = in;
    info.StartupInfo.hStdOutput = out;
    info.StartupInfo.hStdError = err;
    info.lpAttributeList = list.get();
    PROCESS_INFORMATION pi{};
    std::wstring folder = working_directory ? working_directory->wstring() : std::wstring();
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    BOOL created = ::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                    environment ? const_cast<wchar_t*>(environment->c_str()) : nullptr,
                                    working_directory ? folder.c_str() : nullptr, &info.StartupInfo, &pi);
    if (!created) return fail(win32::last_error_text());
    ::CloseHandle(pi.hThread);
    Launched launched;
    launched.process.reset(pi.hProcess);
    launched.pid = pi.dwProcessId;
    return launched;
}

Expected<UniqueFd> read_descriptor(win32::Handle& handle) {
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_RDONLY | _O_BINARY);
    if (fd < 0) return fail(win32::error_text(ERROR_TOO_MANY_OPEN_FILES));
    handle.release();
    return UniqueFd(fd);
}

std::filesystem::path taskkill_program() {
    if (auto root = env_var("SystemRoot")) {
        std::filesystem::path candidate = std::filesystem::path(win32::widen(*root)) / L"System32" / L"taskkill.exe";
        DWORD attributes = ::GetFileAttributesW(candidate.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
    }
    return L"taskkill";
}

std::optional<std::uint64_t> creation_time(HANDLE process) {
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &creation, &exit, &kernel, &user)) return std::nullopt;
    return (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

constexpr DWORD TREE_ACCESS = PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;

// The id of the process that created this one, as the process itself records it (the documented basic
// information, through ntdll as Windows offers it).
std::optional<DWORD> parent_id(HANDLE process) {
    using Query = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    static const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    if (!query) return std::nullopt;
    PROCESS_BASIC_INFORMATION info{};
    if (query(process, ProcessBasicInformation, &info, sizeof info, nullptr) != 0) return std::nullopt;
    return static_cast<DWORD>(info.InheritedFromUniqueProcessId);
}

struct Pinned {
    win32::Handle process;  // held, so that the id names this process until the tree is ended
    DWORD pid = 0;
    std::uint64_t created = 0;
};

// What taskkill /T does, for systems whose taskkill cannot (Wine's refuses /T): every process whose parent is in
// the tree, found from one snapshot, ended with the code taskkill /F gives. The target itself comes last. A
// parent id outlives its process, and the id can be given to a new process while the orphan still runs (Wine
// gives ids again within seconds), so a process counts as a child only if it was created after the parent that
// the tree holds under that id; each is held open before its creation time is read. The snapshot ages as the walk
// goes: a child listed there may have ended and its id been given to a new process of anybody's (Wine does so at
// once), so the process opened under that id must itself name the parent.
void terminate_tree_natively(Pinned root) {
    win32::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return;
    std::vector<std::pair<DWORD, DWORD>> parent_of;  // (pid, parent pid)
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
        parent_of.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
    std::vector<Pinned> tree;
    tree.push_back(std::move(root));
    auto in_tree = [&](DWORD pid) {
        return std::any_of(tree.begin(), tree.end(), [pid](const Pinned& p) { return p.pid == pid; });
    };
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, parent] : parent_of) {
            if (parent != tree[i].pid || pid == ::GetCurrentProcessId() || in_tree(pid)) continue;
            Pinned child{win32::Handle(::OpenProcess(TREE_ACCESS, FALSE, pid)), pid, 0};
            if (!child.process.valid()) continue;
            auto created = creation_time(child.process.get());
            if (!created || *created < tree[i].created || parent_id(child.process.get()) != tree[i].pid) continue;
            child.created = *created;
            tree.push_back(std::move(child));
        }
    }
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) ::TerminateProcess(it->process.get(), 1);
}

}  // namespace

// request.private_files needs nothing here: a new file takes the access rules of its folder, and the folders
// under the user's profile already keep other users out.
Expected<SpawnedProcess> spawn_hidden(const SpawnRequest& request) {
    auto application = resolve_program(request.program);
    if (!application) return fail(application.error());

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!::CreatePipe(&out_read, &out_write, &sa, 0)) return fail(win32::last_error_text());
    win32::Handle out_r(out_read), out_w(out_write);
    if (!::CreatePipe(&err_read, &err_write, &sa, 0)) return fail(win32::last_error_text());
    win32::Handle err_r(err_read), err_w(err_write);
    win32::Handle null_in = open_null(GENERIC_READ);
    if (!null_in.valid()) return fail(win32::last_error_text());

    std::wstring environment = environment_block(request.environment);
    auto launched = create_hidden(*application, command_line(request.program.wstring(), request.arguments),
                                  &environment, request.working_directory, null_in.get(), out_w.get(), err_w.get());
    if (!launched) return fail(launched.error());
    // The child holds its own copies of the write ends now: the pipes end when it (and anything it passed them
    // to) does.
    out_w.reset();
    err_w.reset();

    SpawnedProcess spawned;
    spawned.pid = static_cast<std::uint32_t>(launched->pid);
    auto out_fd = read_descriptor(out_r);
    auto err_fd = read_descriptor(err_r);
    {
        std::lock_guard lock(children_mutex);
        children[spawned.pid] = launched->process.release();
    }
    if (!out_fd || !err_fd) {
        // The child runs; it is still watched and reaped like any other, and sees a broken pipe.
        if (out_fd) spawned.stdout_read = std::move(*out_fd);
        if (err_fd) spawned.stderr_read = std::move(*err_fd);
        return spawned;
    }
    spawned.stdout_read = std::move(*out_fd);
    spawned.stderr_read = std::move(*err_fd);
    return spawned;
}

bool wait_for_child_end(std::uint32_t pid) {
    HANDLE process = nullptr;
    {
        std::lock_guard lock(children_mutex);
        auto it = children.find(pid);
        if (it == children.end()) return false;
        process = it->second;  // stays open until reap_child takes it out of the table
    }
    return ::WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0;
}

std::optional<std::int32_t> reap_child(std::uint32_t pid) {
    win32::Handle process;
    {
        std::lock_guard lock(children_mutex);
        auto it = children.find(pid);
        if (it == children.end()) return std::nullopt;
        process.reset(it->second);
        children.erase(it);
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code) || code == STILL_ACTIVE) return std::nullopt;
    return static_cast<std::int32_t>(code);
}

void kill_tree(std::uint32_t pid) {
    if (pid == 0 || pid == ::GetCurrentProcessId()) return;
    // Held from here on: a target that ends meanwhile keeps its id, so neither taskkill nor the fallback can
    // reach a process that was given the id afterwards.
    Pinned root{win32::Handle(::OpenProcess(TREE_ACCESS, FALSE, pid)), pid, 0};
    if (!root.process.valid()) return;
    auto created = creation_time(root.process.get());
    if (!created) return;
    root.created = *created;
    win32::Handle null_in = open_null(GENERIC_READ);
    win32::Handle null_out = open_null(GENERIC_WRITE);
    if (!null_in.valid() || !null_out.valid()) return;
    std::filesystem::path program = taskkill_program();
    auto application = resolve_program(program);
    if (!application) return;
    std::wstring line = command_line(program.wstring(), {"/pid", std::to_string(pid), "/T", "/F"});
    auto launched = create_hidden(*application, line, nullptr, std::nullopt, null_in.get(), null_out.get(),
                                  null_out.get());
    if (launched) {
        ::WaitForSingleObject(launched->process.get(), INFINITE);
        DWORD code = 0;
        if (::GetExitCodeProcess(launched->process.get(), &code) && code == 0) return;
    }
    // taskkill missing, or one that refused the request: end the tree here, unless the target is gone already.
    if (::WaitForSingleObject(root.process.get(), 0) == WAIT_TIMEOUT) terminate_tree_natively(std::move(root));
}

ImageProbe probe_image(std::uint32_t pid) {
    win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) {
        if (::GetLastError() == ERROR_ACCESS_DENIED) return {ImageState::Unreadable, {}};
        return {};
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE) return {};
    std::wstring name(32768, L'\0');
    DWORD size = static_cast<DWORD>(name.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, name.data(), &size)) return {ImageState::Unreadable, {}};
    name.resize(size);
    return {ImageState::Image, win32::narrow(name)};
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return std::nullopt;
    return creation_time(process.get());
}

std::optional<std::int64_t> process_started_unix_seconds(std::uint32_t pid) {
    auto created = process_start_time(pid);
    // FILETIME counts 100-nanosecond steps from 1601.
    constexpr std::uint64_t FROM_1601_TO_1970 = 116444736000000000ULL;
    if (!created || *created < FROM_1601_TO_1970) return std::nullopt;
    return static_cast<std::int64_t>((*created - FROM_1601_TO_1970) / 10000000ULL);
}

bool process_entry_exists(std::uint32_t pid) {
    if (pid == 0) return false;
    win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    return process.valid() || ::GetLastError() == ERROR_ACCESS_DENIED;
}

Expected<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open; a pipe or device is refused by its type.
    win32::Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return fail(win32::last_error_text());
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return fail(win32::error_text(ERROR_INVALID_PARAMETER));
    std::string data;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return fail(win32::last_error_text());
        if (got == 0) break;
        data.append(buffer, got);
        if (data.size() > max_bytes) return fail(win32::error_text(ERROR_FILE_TOO_LARGE));
    }
    return data;
}

std::optional<char> character_read_inside_quotes(std::string_view text) {
    std::size_t at = text.find_first_of("%\"");
    if (at == std::string_view::npos) return std::nullopt;
    return text[at];
}

void unlink_quietly(const std::filesystem::path& path) { ::DeleteFileW(path.c_str()); }

}  // namespace orvessa::platform

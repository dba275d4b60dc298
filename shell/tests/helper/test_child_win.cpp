// The Windows counterpart of test_child.cpp: a small real program for the process tests, run under the same
// launcher. It runs its arguments as a list of actions, left to right:
//
//   out TEXT        print TEXT and a line end on stdout          err TEXT     the same on stderr
//   partial TEXT    print TEXT on stdout without a line end      invalid      print a line with invalid UTF-8
//   spam N          print N numbered lines on stdout
//   listen PORT     listen on 127.0.0.1:PORT, print "listening"; a thread accepts connections one at a time and
//                   closes each once its peer has closed it
//   wait-accept     wait until that listener has served a connection to its end (a readiness probe is done)
//   sleep MS        sleep                                        forever      sleep until killed
//   exit CODE       end with the code (a decimal, may be negative)
//   child           start a copy of this program with the remaining actions, then sleep until killed
//   orphan          start a copy of this program with the remaining actions, then end with 0
//   pid-to FILE     append this process's id and a line end to FILE
//   env NAME        print "env NAME=value" or "env NAME unset"    cwd          print "cwd <folder>"
//   stdin           print "stdin <bytes read>"
//   handle N NAME   print "handle N open" when handle value N is open here on a file whose name ends in NAME,
//                   else "handle N closed"
// With no actions left it ends with code 0.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

void write_handle(DWORD which, const std::string& text) {
    HANDLE h = ::GetStdHandle(which);
    DWORD written = 0;
    std::size_t done = 0;
    while (done < text.size() && ::WriteFile(h, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr))
        done += written;
}

void say(const std::string& line) { write_handle(STD_OUTPUT_HANDLE, line + "\n"); }

std::string narrow(const std::wstring& w) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring widen(const std::string& s) {
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// Set once the listener has served its first connection to its end.
HANDLE accepted_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);

[[noreturn]] void sleep_forever() {
    for (;;) ::Sleep(INFINITE);
}

void append_pid(const std::string& file) {
    HANDLE h = ::CreateFileW(widen(file).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    std::string line = std::to_string(::GetCurrentProcessId()) + "\n";
    DWORD written = 0;
    ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(h);
}

void listen_on(int port) {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
        write_handle(STD_ERROR_HANDLE, "listen failed\n");
        ::ExitProcess(90);
    }
    say("listening");
    std::thread([s]() {
        for (;;) {
            SOCKET c = ::accept(s, nullptr, nullptr);
            if (c == INVALID_SOCKET) continue;
            // Kept until the peer is done with it: a readiness probe closes its end only after asking whose
            // socket accepted it.
            char buffer[64];
            while (::recv(c, buffer, sizeof buffer, 0) > 0) {
            }
            ::closesocket(c);
            ::SetEvent(accepted_event);
        }
    }).detach();
}

// A copy of this program with the given actions, inheriting nothing.
void start_child(const std::vector<std::string>& actions) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\"";
    for (const auto& a : actions) line += L" \"" + widen(a) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    }
}

bool handle_names(HANDLE h, const std::string& suffix) {
    if (::GetFileType(h) != FILE_TYPE_DISK) return false;
    wchar_t name[4096];
    DWORD n = ::GetFinalPathNameByHandleW(h, name, 4096, 0);
    if (n == 0 || n >= 4096) return false;
    std::string text = narrow(std::wstring(name, n));
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto arg = [&](std::size_t i) -> const std::string& {
        static const std::string none;
        return i < args.size() ? args[i] : none;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "out") {
            say(arg(++i));
        } else if (a == "err") {
            write_handle(STD_ERROR_HANDLE, arg(++i) + "\n");
        } else if (a == "partial") {
            write_handle(STD_OUTPUT_HANDLE, arg(++i));
        } else if (a == "invalid") {
            write_handle(STD_OUTPUT_HANDLE, "bad \xff\xfe here\n");
        } else if (a == "spam") {
            int n = std::atoi(arg(++i).c_str());
            for (int k = 0; k < n; ++k) say("line " + std::to_string(k));
        } else if (a == "listen") {
            listen_on(std::atoi(arg(++i).c_str()));
        } else if (a == "wait-accept") {
            ::WaitForSingleObject(accepted_event, INFINITE);
        } else if (a == "sleep") {
            ::Sleep(static_cast<DWORD>(std::atol(arg(++i).c_str())));
        } else if (a == "forever") {
            sleep_forever();
        } else if (a == "exit") {
            ::ExitProcess(static_cast<UINT>(std::strtol(arg(++i).c_str(), nullptr, 10)));
        } else if (a == "child") {
            start_child(std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end()));
            sleep_forever();
        } else if (a == "orphan") {
            start_child(std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end()));
            return 0;
        } else if (a == "pid-to") {
            append_pid(arg(++i));
        } else if (a == "env") {
            const std::string& name = arg(++i);
            wchar_t value[32768];
            DWORD n = ::GetEnvironmentVariableW(widen(name).c_str(), value, 32768);
            say(n == 0 ? "env " + name + " unset" : "env " + name + "=" + narrow(std::wstring(value, n)));
        } else if (a == "cwd") {
            wchar_t folder[4096];
            DWORD n = ::GetCurrentDirectoryW(4096, folder);
            say("cwd " + narrow(std::wstring(folder, n)));
        } else if (a == "stdin") {
            char buffer[256];
            long total = 0;
            DWORD got = 0;
            while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0)
                total += static_cast<long>(got);
            say("stdin " + std::to_string(total));
        } else if (a == "handle") {
            const std::string& value = arg(++i);
            const std::string& suffix = arg(++i);
            HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(value.c_str(), nullptr, 10)));
            DWORD flags = 0;
            bool open = ::GetHandleInformation(h, &flags) && handle_names(h, suffix);
            say("handle " + value + (open ? " open" : " closed"));
        } else {
            write_handle(STD_ERROR_HANDLE, "unknown action: " + a + "\n");
            return 64;
        }
    }
    return 0;
}

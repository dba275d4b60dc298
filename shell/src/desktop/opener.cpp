#include "desktop/opener.h"

#include <memory>
#include <system_error>
#include <thread>

#include "platform/opener.h"
#include "supervision/process.h"

namespace orvessa {

namespace {

// Nobody reads what the opener prints, but a browser it starts inherits the pipes: keep them open and drained
// for as long as anyone writes, so that no writer dies of a closed pipe.
void drain(platform::ReadPipe pipe) {
    try {
        std::thread([pipe = std::move(pipe)]() mutable {
            char buffer[4096];
            while (pipe.read(buffer, sizeof buffer) > 0) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the pipe closes here; the opener then loses its output, nothing more.
    }
}

}  // namespace

void open_in_browser(const std::string& url) {
    platform::OpenerCommand opener = platform::url_opener_command(url);
    Command command;
    command.program = opener.program;
    command.arguments = opener.arguments;
    // The browser saves the user's downloads where the user wants them, as the user's own umask says.
    command.private_files = false;
    auto launched = launch_hidden(command);
    if (!launched) return;
    drain(std::move(launched->stdout_pipe));
    drain(std::move(launched->stderr_pipe));
    // The watch reaps it when it ends; nothing waits for the answer.
    watch_exit(launched->pid, std::make_shared<ExitRecord>());
}

}  // namespace orvessa

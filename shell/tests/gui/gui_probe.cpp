// The test program of the window tests: the real shell (run_app_with) with a startup body of the test's
// choosing, and three small web servers on loopback that log every request on standard output:
// "frontend" and "backend" (the two allowed origins) and "outside" (an origin the window must never load).
//
//   orvessa_gui_probe idle                                    keeps the splash page, as a start still under way
//   orvessa_gui_probe serve PAGE [FRONTEND BACKEND OUTSIDE]   shows http://127.0.0.1:FRONTEND/PAGE (with
//                                                             ORVESSA_PROBE_PREPARE_STORAGE set, after making the
//                                                             web engine's kept storage ahead of it)
//   orvessa_gui_probe fatal                                   reports a fatal error from the startup worker
#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/app.h"
#include "desktop/shell.h"
#include "log/logger.h"
#include "supervision/supervisor.h"

namespace {

// Held for the length of one line, because connection threads and the hooks write to the same
// standard output and their lines would otherwise mix.
std::mutex print_mutex;

// Flushes after each line: standard output that goes to a file is buffered in blocks, so without
// the flush a test reading along would see lines late, and a killed process would lose them.
void say(const std::string& line) {
    std::lock_guard lock(print_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Zero stands for "not chosen": start_server then lets the system pick a free port, and main
// stores the real number back.
struct Ports {
    unsigned frontend = 0, backend = 0, outside = 0;
};
// Connection threads read these numbers through fill when a page is requested, so pages carry the
// ports in use and not the ones asked for.
Ports ports;

std::string fill(std::string text) {
    for (auto [key, value] : std::map<std::string, unsigned>{{"{F}", ports.frontend}, {"{B}", ports.backend},
                                                             {"{O}", ports.outside}}) {
        // Searching again from the start still ends, since the digits put in hold no braces and so
        // cannot form a new placeholder.
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key))
            text.replace(at, key.size(), std::to_string(value));
    }
    return text;
}

// The body goes through fill before it is sent, but extra_headers is copied as it stands, so each
// header in it must bring its own "\r\n". The delay holds back the answer, not the log line of the
// request.
struct Page {
    std::string body;
    std::string extra_headers;
    int delay_ms = 0;
};

// Keyed by path without the query. The pages report back through the request log: a late fetch of
// /alive shows that the page's script still runs after what it tried. In /anywhere.html the steps
// are 400 ms apart, so the last of the 13 comes about 4.8 seconds after the load. /popup-a.html is
// answered after 4 seconds, and /open.html opens the second pop-up at 6.
const std::map<std::string, Page>& pages() {
    // Connection threads may get here at the same time; a static local is built once under the
    // language's own lock, and afterwards the table is only read.
    static const std::map<std::string, Page> table = {
        {"/link.html",
         {R"(<!doctype html><title>Link Page</title>
<a id="out" href="https://outside.example/path?from=link">elsewhere</a>
<script>
onload = () => { document.getElementById('out').click(); setTimeout(() => fetch('/alive?from=link'), 2500); };
</script>)"}},
        {"/open.html",
         {R"(<!doctype html><title>Opener</title><script>
onload = () => {
  window.open('/popup-a.html');
  setTimeout(() => window.open('/popup-b.html', 'b', 'width=500,height=400,left=30,top=40'), 6000);
};
</script>)"}},
        {"/popup-a.html", {"<!doctype html><title>Popup A</title><p>a</p>", "", 4000}},
        {"/popup-b.html", {"<!doctype html><title>Popup B</title><p>b</p>"}},
        {"/open-outside.html",
         {R"(<!doctype html><title>Outside Opener</title><script>
onload = () => {
  const a = window.open('http://127.0.0.1:{O}/popup');
  const b = window.open('https://outside.example/popup');
  setTimeout(() => fetch('/alive?from=open-outside&a=' + (a === null) + '&b=' + (b === null)), 2500);
};
</script>)"}},
        {"/anywhere.html",
         {R"(<!doctype html><title>Anywhere</title>
<iframe src="http://127.0.0.1:{O}/frame"></iframe>
<a id="blank" target="_blank" href="http://127.0.0.1:{O}/blank">blank</a>
<form id="post" method="post" action="http://127.0.0.1:{O}/form"><input name="x" value="1"></form>
<script>
const steps = [
  () => document.getElementById('blank').click(),
  () => document.getElementById('post').submit(),
  () => { location.href = 'file:///etc/passwd'; },
  () => { location.href = 'data:text/html,<title>data</title>'; },
  () => { location.href = 'mailto:someone@example.com'; },
  () => { location.href = 'javascript:void(document.title = "ran")'; },
  () => { location.href = 'http://localhost:{F}/via-localhost'; },
  () => { location.href = 'ftp://127.0.0.1:{O}/ftp'; },
  () => { location.href = 'ws://127.0.0.1:{O}/ws'; },
  () => { location.href = 'view-source:http://127.0.0.1:{O}/source'; },
  () => { location.href = 'http://127.0.0.1:{O}/top'; },
  () => { window.open('about:blank').location = 'http://127.0.0.1:{O}/from-blank'; },
  () => fetch('/alive?from=anywhere'),
];
let i = 0;
const next = () => { if (i < steps.length) { try { steps[i++](); } catch (e) {} setTimeout(next, 400); } };
onload = next;
</script>)"}},
        {"/set-cookie.html",
         {R"(<!doctype html><title>Signed In</title><script>
localStorage.setItem('remembered', 'yes');
onload = () => setTimeout(() => fetch('/stored'), 500);
</script>)",
          "Set-Cookie: session=s3cret; Max-Age=86400; Path=/; HttpOnly; SameSite=Lax\r\n"}},
        {"/download.html",
         {R"(<!doctype html><title>Download</title>
<a id="get" href="/report.csv">report</a>
<script>onload = () => document.getElementById('get').click();</script>)"}},
        {"/report.csv",
         {"name,total\nLedger Ltd,12\n", "Content-Disposition: attachment; filename=\"report.csv\"\r\n"}},
        {"/check-cookie.html",
         {R"(<!doctype html><title>Check</title><script>
onload = () => fetch('/report?remembered=' + localStorage.getItem('remembered'));
</script>)"}},
    };
    return table;
}

// The name must be given in lower case, since it is looked up in a lower-cased copy. The value is
// cut from the request itself and keeps its case; both strings have the same length, so positions
// agree. A missing header gives an empty string.
std::string header_value(const std::string& request, const std::string& name) {
    std::string lower = request;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a header line, so "host" does not
    // match inside "x-host:".
    std::string key = "\r\n" + name + ":";
    std::size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    std::size_t start = at + key.size();
    std::size_t end = request.find("\r\n", start);
    std::string value = request.substr(start, end - start);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
}

// Handles one request and takes over the caller's reference to the connection, which it drops at
// the end. It runs on a thread of its own, so it may block or sleep.
void serve_connection(const std::string& server, GSocket* connection) {
    say("accept " + server);  // before any byte arrives: a bare connection counts too
    // A client that connects and then stays silent makes the receive fail after 10 seconds, which
    // ends this thread's wait.
    g_socket_set_timeout(connection, 10);
    std::string request;
    char buffer[4096];
    // Stops at the blank line that ends the headers and does not wait for a form's body. The size
    // limit ends a request whose headers never finish.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        gssize n = g_socket_receive(connection, buffer, sizeof buffer, nullptr, nullptr);
        // Zero means the client closed, a negative number an error or the timeout. What has
        // arrived so far is still logged and answered; with nothing received, method and target
        // are empty.
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t line_end = request.find("\r\n");
    std::string line = request.substr(0, line_end);
    std::string method = line.substr(0, line.find(' '));
    // In "GET /alive?from=link HTTP/1.1" the first space is at 3 and the next at 20, so the target
    // is the 16 characters from 4. With no space at all, npos + 1 wraps to 0 and substr stays in
    // range.
    std::size_t path_start = line.find(' ') + 1;
    std::string target = line.substr(path_start, line.find(' ', path_start) - path_start);
    // Logged before the lookup and any delay, so the line marks when the request came in, not when
    // it was answered.
    say("request " + server + " " + method + " " + target + " host=" + header_value(request, "host") +
        " cookie=" + header_value(request, "cookie"));

    // The query matters only in the log line above, where pages put their findings, as in
    // /report?remembered=yes. The lookup needs the bare path.
    std::string path = target.substr(0, target.find('?'));
    std::string status = "200 OK", body = server, headers;
    // "outside" answers 200 with its own name for whatever path is asked, so a load that gets
    // through to it succeeds visibly and is not hidden behind a 404.
    if (server != "outside") {
        auto it = pages().find(path);
        if (it != pages().end()) {
            body = fill(it->second.body);
            headers = it->second.extra_headers;
            if (it->second.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(it->second.delay_ms));
        } else if (path == "/alive" || path == "/stored" || path == "/report") {
            body = "ok";
        } else {
            status = "404 Not Found";
            body = "not found";
        }
    }
    // The length is taken after fill, as the placeholders change it. "no-store" keeps the engine
    // from answering a later load from its cache, which would leave no request in the log.
    std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n" +
                           headers + "\r\n" + body;
    g_socket_send(connection, response.data(), response.size(), nullptr, nullptr);
    g_socket_close(connection, nullptr);
    g_object_unref(connection);
}

// Returns the port really bound. The socket already listens when this returns, so a client may
// connect before the accept thread has run: the system queues it. The thread keeps the socket for
// the rest of the process.
unsigned start_server(const std::string& name, unsigned port) {
    GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
    GSocketAddress* address = g_inet_socket_address_new_from_string("127.0.0.1", port);
    GError* error = nullptr;
    // TRUE allows the address to be reused, so a later run can take the same port while old
    // connections are still winding down.
    if (!g_socket_bind(socket, address, TRUE, &error) || !g_socket_listen(socket, &error)) {
        say(std::string("probe: cannot listen: ") + error->message);
        std::exit(4);
    }
    g_object_unref(address);
    // Asked for only after the bind, because port 0 has no real number until then.
    GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
    unsigned bound = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
    g_object_unref(local);
    std::thread([name, socket] {
        for (;;) {
            GSocket* connection = g_socket_accept(socket, nullptr, nullptr);
            if (connection == nullptr) continue;
            // The thread gets its own copy of the name. One thread for each connection keeps a
            // delayed page from holding up the other requests.
            std::thread(serve_connection, name, connection).detach();
        }
    }).detach();
    return bound;
}

// A service that only says when it is stopped, so the test can order the stop before the dialog.
class ReportingService : public orvessa::Service {
public:
    std::string name() const override { return "probe service"; }
    orvessa::Status start() override { return {}; }
    orvessa::Status stop() override {
        say("service stopped");
        return {};
    }
};

// Set when the main window first loads an "orvessa:" page; the fatal mode waits for it. A promise
// gives out its future once, so only one place may wait like this.
std::promise<void> splash_loaded;
// The hook can run for several loads, and a second set_value on the promise would throw.
std::once_flag splash_once;

}  // namespace

// Picks a startup body by mode and hands it to the shell. An unknown mode, or "serve" without a
// page, ends with 2 before the shell starts.
int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    orvessa::RunHooks hooks;
    hooks.page_loaded = [](const std::string& label, const std::string& url) {
        say("loaded " + label + " " + url);
        if (label == "main" && url.rfind("orvessa:", 0) == 0)
            std::call_once(splash_once, [] { splash_loaded.set_value(); });
    };
    if (mode == "idle") {
        // Returning without showing anything leaves the splash page in place.
        hooks.startup = [](orvessa::StartupInputs) {};
    } else if (mode == "serve" && argc >= 3) {
        std::string page = argv[2];
        // Ports count only when all three are given. The engine keeps localStorage by origin, port
        // included, so a run that should find what an earlier run stored needs that run's ports.
        if (argc >= 6) ports = Ports{unsigned(std::stoul(argv[3])), unsigned(std::stoul(argv[4])),
                                     unsigned(std::stoul(argv[5]))};
        ports.frontend = start_server("frontend", ports.frontend);
        ports.backend = start_server("backend", ports.backend);
        ports.outside = start_server("outside", ports.outside);
        // The variables carry the bound ports, so they follow the servers' start, and they are in
        // place before the shell runs.
        g_setenv("DESKTOP_FRONTEND_PORT", std::to_string(ports.frontend).c_str(), TRUE);
        g_setenv("DESKTOP_BACKEND_PORT", std::to_string(ports.backend).c_str(), TRUE);
        say("ports " + std::to_string(ports.frontend) + " " + std::to_string(ports.backend) + " " +
            std::to_string(ports.outside));
        // The page name is copied into the body, since the local variable is gone by the time the
        // shell calls it.
        hooks.startup = [page](orvessa::StartupInputs inputs) {
            // As the real start does once its checks pass: the window's kept storage is made before the page.
            if (g_getenv("ORVESSA_PROBE_PREPARE_STORAGE") != nullptr) {
                orvessa::prepare_window_storage(*inputs.app);
                // The UI thread runs its tasks in order: once this one ran, so had the preparation.
                std::promise<void> prepared;
                // The task holds a reference to a local promise, so this body must not leave the
                // block before the wait below has ended.
                inputs.app->shell().dispatch([&prepared] { prepared.set_value(); });
                prepared.get_future().wait();
                say("storage prepared");
            }
            auto shown = orvessa::show_frontend(*inputs.app,
                                                "http://127.0.0.1:" + std::to_string(ports.frontend) + "/" + page);
            say(shown ? "show_frontend ok" : "show_frontend failed: " + shown.error());
        };
    } else if (mode == "fatal") {
        hooks.startup = [](orvessa::StartupInputs inputs) {
            // The error is reported only once the splash page is up, so the report always meets a
            // window that has loaded.
            splash_loaded.get_future().wait();
            const char* data = g_getenv("DESKTOP_USER_DATA");
            auto logger = orvessa::Logger::open(std::string(data != nullptr ? data : "/tmp") + "/logs/desktop.log",
                                                orvessa::LOG_ROTATE_LIMIT, false);
            // Giving up here leaves "reporting" out of the output, which is how this failure
            // shows.
            if (!logger) return;
            auto supervisor = std::make_shared<orvessa::Supervisor>(
                std::vector<std::shared_ptr<orvessa::Service>>{std::make_shared<ReportingService>()}, *logger);
            (void)supervisor->start_all();
            // Must come before report_fatal, which is handed the state and not the supervisor:
            // this is how the service to be stopped can be found.
            orvessa::publish_supervisor(*inputs.state, supervisor);
            // This line and "report answered" stand on either side of the call, so the place of
            // "service stopped" between them can be checked.
            say("reporting");
            orvessa::report_fatal(*inputs.app, *inputs.state, "Varnholt Orvessa stopped",
                                  "The backend exited unexpectedly (code 3).");
            say("report answered");
        };
    } else {
        std::fprintf(stderr, "usage: orvessa_gui_probe idle | serve PAGE [F B O] | fatal\n");
        return 2;
    }
    orvessa::run_app_with(argc, argv, orvessa::BuildSwitches{false, false}, std::move(hooks));
}

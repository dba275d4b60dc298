// The window of the whole-application benchmark's baseline (bench_e2e.sh): what a person would write to show the
// frontend in a bare WebKitGTK window. At launch it shows the splash page from a custom scheme, in a web context
// that keeps its data and cache in the folder it is given, as the shell's window does. It reads commands on
// standard input, one a line:
//
//   load <address>   load the address; when WebKit reports that load finished, print
//                    "loaded <CLOCK_REALTIME ns> <address>"
//   quit             close the window and end (so does the end of standard input)
//
// It renders without hardware acceleration, as the shell does, so that the two engines do the same drawing work;
// with BENCH_DEFAULT_ACCELERATION set in its environment it keeps WebKit's default policy instead.
//
// It talks to GTK directly on purpose: it is what the shell is measured against.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace {

std::map<std::string, std::string> files;
GtkWidget* window = nullptr;
WebKitWebView* view = nullptr;
std::string awaited;  // the address of the last load command

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    auto it = files.find(path);
    if (it == files.end()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(it->second.data(), gssize(it->second.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, gint64(it->second.size()),
                                     path.ends_with(".svg") ? "image/svg+xml" : "text/html");
    g_object_unref(stream);
}

void on_load(WebKitWebView* changed, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED || awaited.empty()) return;
    const char* uri = webkit_web_view_get_uri(changed);
    if (uri == nullptr || awaited != uri) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::printf("loaded %lld %s\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, uri);
    std::fflush(stdout);
    awaited.clear();
}

// Closing the window ends the loop (its destroy handler).
void quit() {
    if (window != nullptr) gtk_widget_destroy(window);
}

gboolean on_command(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* line = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
    if (status != G_IO_STATUS_NORMAL) {
        quit();
        return G_SOURCE_REMOVE;
    }
    std::string command(line, length);
    g_free(line);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
    if (command.starts_with("load ")) {
        awaited = command.substr(5);
        webkit_web_view_load_uri(view, awaited.c_str());
    } else if (command == "quit") {
        quit();
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s WEB_DATA_FOLDER\n", argv[0]);
        return 2;
    }
    for (const char* name : {"splash.html", "new-logo.svg"}) {
        std::ifstream in(std::string(ORVESSA_PROJECT_DIR) + "/assets/" + name, std::ios::binary);
        files[std::string("/") + name] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    gtk_init(nullptr, nullptr);
    std::string data = std::string(argv[1]) + "/data";
    std::string cache = std::string(argv[1]) + "/cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // A login must survive a restart, so cookies live on disk, as the shell keeps them.
    std::string cookies = data + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);
    WebKitSettings* settings = webkit_settings_new();
    const char* default_acceleration = std::getenv("BENCH_DEFAULT_ACCELERATION");
    if (default_acceleration == nullptr || default_acceleration[0] == '\0')
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         window = nullptr;
                         gtk_main_quit();
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, "bench://localhost/splash.html");
    gtk_widget_show_all(window);

    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_command, nullptr);
    gtk_main();
    std::fflush(stdout);
    // Like the shell, which ends its process once the window is gone, without tearing the engine down first.
    std::_Exit(0);
}

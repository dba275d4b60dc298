// The baseline of the startup benchmark: a bare WebKitGTK window of the same size that loads the same splash
// page and logo from a custom scheme, with nothing else. Prints "ready <steady clock ns> <VmRSS kB>" when the
// page has finished loading, then ends. It talks to GTK directly on purpose: it is what the shell is measured
// against.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace {

std::map<std::string, std::string> files;

long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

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

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::printf("ready %lld %ld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
                resident_kb());
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main() {
    for (const char* name : {"splash.html", "new-logo.svg"}) {
        std::ifstream in(std::string(ORVESSA_PROJECT_DIR) + "/assets/" + name, std::ios::binary);
        files[std::string("/") + name] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/splash.html");
    gtk_widget_show_all(window);
    gtk_main();
}

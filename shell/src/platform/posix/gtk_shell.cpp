// The window shell on GTK 3 and WebKitGTK.
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib's macro, which would take the place of this code base's type of the same name.
#undef Status

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file_mode.h"
#include "platform/private_dir.h"
#include "platform/webview.h"

namespace orvessa::platform {

namespace {

// A pop-up whose page gave no size.
constexpr int DEFAULT_POPUP_WIDTH = 800;
constexpr int DEFAULT_POPUP_HEIGHT = 600;

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const {
        if (error != nullptr) g_error_free(error);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct FeatureListUnref {
    void operator()(WebKitFeatureList* list) const {
        if (list != nullptr) webkit_feature_list_unref(list);
    }
};
using FeatureListPtr = std::unique_ptr<WebKitFeatureList, FeatureListUnref>;

class GtkShell;

// One shell window: a toplevel holding one web view. Owned by the shell's map until the toplevel is destroyed.
struct ShellWindow {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;  // owned by GTK as a toplevel
    WebKitWebView* view = nullptr;  // a child of window
    std::shared_ptr<const WindowHooks> hooks;
    bool follows_requested_geometry = false;
};

struct PendingDialog {
    GtkWidget* dialog = nullptr;
    std::function<void()> answered;
};

class GtkShell final : public WindowShell {
public:
    explicit GtkShell(ShellOptions options) : options_(std::move(options)), ui_thread_(std::this_thread::get_id()) {}
    ~GtkShell() override = default;

    Status connect() override;

    Status create_window(const WindowSetup& setup, std::shared_ptr<const WindowHooks> hooks) override;
    bool has_window(const std::string& label) const override { return windows_.count(label) != 0; }
    Status navigate(const std::string& label, const std::string& url) override;
    void set_title(const std::string& label, const std::string& title) override;
    bool present(const std::string& label, const Activation& activation) override;
    void show_error_dialog(const std::string& title, const std::string& message,
                           std::function<void()> answered) override;
    void show_prompt(const Prompt& prompt, std::function<void(std::optional<std::size_t>)> answered) override;
    void dispatch(std::function<void()> task) override;
    void allow_kept_storage() override;
    void request_exit(int code) override;
    bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }
    int run() override;

private:
    ShellWindow* make_window(const WindowSetup& setup, std::shared_ptr<const WindowHooks> hooks,
                             WebKitWebView* related);
    WebKitSettings* view_settings();
    // The context of new top-level views: the splash page's in-memory one until the kept one replaces it.
    WebKitWebContext* top_level_context();
    WebKitWebContext* make_context(WebKitWebsiteDataManager* manager);
    void make_persistent_context();
    void prepare_kept_storage();
    void move_to_kept_context(ShellWindow* window);
    void replace_view(ShellWindow* window);
    void connect_view(ShellWindow* window);
    void window_destroyed(ShellWindow* window);
    void answer_dialogs();
    void track_dialog(GtkWidget* dialog, std::function<void()> answered);
    void quit_loop();
    void hand_activation_to(GtkWindow* window, const Activation& activation);

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_ready_to_show(WebKitWebView*, gpointer);
    static void on_view_close(WebKitWebView*, gpointer);
    static void on_title(GObject*, GParamSpec*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static void on_window_destroy(GtkWidget*, gpointer);
    static void on_scheme_request(WebKitURISchemeRequest*, gpointer);
    static void on_download_started(WebKitWebContext*, WebKitDownload*, gpointer);

    ShellOptions options_;
    std::thread::id ui_thread_;
    GObjectPtr<WebKitWebContext> context_;  // of new top-level views: the splash page's, later the kept one
    bool persistent_ = false;               // context_ keeps its data in the data folder (or never will)
    std::atomic<bool> kept_allowed_{false};  // allow_kept_storage was called
    GObjectPtr<WebKitWebView> spare_view_;  // a view in the kept context, made ahead of the first page it shows
    GObjectPtr<WebKitSettings> settings_;
    std::map<std::string, std::unique_ptr<ShellWindow>> windows_;
    bool first_window_made_ = false;  // the launcher's activation went to it
    std::vector<PendingDialog> dialogs_;
    GtkWidget* prompt_ = nullptr;  // the notice shown, if any; one of dialogs_
    GMainLoop* loop_ = nullptr;
    bool loop_ended_ = false;

    std::mutex exit_mutex_;
    std::optional<int> exit_code_;
};

Status GtkShell::connect() {
    g_set_prgname(options_.program_name.c_str());
    g_set_application_name(options_.application_name.c_str());
    // The command line is the shell's own: no argument may change how GTK behaves.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return fail(std::string("cannot open the display \"") + (display != nullptr ? display : "") + "\"");
    }
    // After initialisation, which would otherwise derive the class from the program name with a capital.
    gdk_set_program_class(options_.program_name.c_str());
    // GTK would have read the startup id from the environment, which no longer holds it (no child may inherit it):
    // given here, it ends the launcher's startup sequence when the first window maps. The Wayland token goes to
    // the first window itself (create_window).
    GdkDisplay* display = gdk_display_get_default();
    if (GDK_IS_X11_DISPLAY(display) && !options_.activation.startup_id.empty())
        gdk_x11_display_set_startup_notification_id(display, options_.activation.startup_id.c_str());

    if (!options_.icon_png.empty()) {
        GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
        if (loader && gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(options_.icon_png.data()),
                                              options_.icon_png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader.get(), nullptr)) {
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get())) gtk_window_set_default_icon(icon);
        } else if (loader) {
            gdk_pixbuf_loader_close(loader.get(), nullptr);
        }
    }

    // The web engine starts with the first window (view_settings, top_level_context), not here: it takes a
    // quarter of a second, which the startup worker, started before the first window, spends starting the
    // database instead.
    if (!options_.data_dir) persistent_ = true;
    return {};
}

// The settings of every view; the first call starts the web engine.
WebKitSettings* GtkShell::view_settings() {
    if (settings_) return settings_.get();
    settings_.reset(webkit_settings_new());
    // Without this WebKit drops a script's window.open silently; the new-window hook decides instead.
    webkit_settings_set_javascript_can_open_windows_automatically(settings_.get(), TRUE);
    // The shell shows a splash page and a form; software GL compositing of the splash animation would take a
    // core from PostgreSQL and Node.js while they start, and about 75 MB more memory.
    webkit_settings_set_hardware_acceleration_policy(settings_.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // WebKit opens a connection to a clicked link's host before asking the navigation policy, and follows
    // preconnect and DNS hints of pages: a refused address would still hear from the user's machine.
    FeatureListPtr features(webkit_settings_get_all_features());
    for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
        std::string_view id = webkit_feature_get_identifier(feature);
        if (id == "LinkPreconnect" || id == "LinkPreconnectEarlyHints" || id == "LinkDNSPrefetch")
            webkit_settings_set_feature_enabled(settings_.get(), feature, FALSE);
    }
    return settings_.get();
}

// The engine's folders inside the data folder are made only once the start has passed its checks
// (allow_kept_storage) or a window leaves the shell's own pages, so that a start that fails before leaves nothing
// there. A splash page shown before that runs in memory.
WebKitWebContext* GtkShell::top_level_context() {
    // A window made once the checks have passed opens in the kept context at once, so that the engine starts one
    // network process and one web process, not a pair for the splash page and another for the application.
    if (kept_allowed_.load()) make_persistent_context();
    if (!context_) context_.reset(make_context(webkit_website_data_manager_new_ephemeral()));
    return context_.get();
}

WebKitWebContext* GtkShell::make_context(WebKitWebsiteDataManager* manager) {
    GObjectPtr<WebKitWebsiteDataManager> owned(manager);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(owned.get());
    if (!options_.scheme.empty())
        webkit_web_context_register_uri_scheme(context, options_.scheme.c_str(), &GtkShell::on_scheme_request, this,
                                               nullptr);
    g_signal_connect(context, "download-started", G_CALLBACK(&GtkShell::on_download_started), nullptr);
    return context;
}

void GtkShell::make_persistent_context() {
    if (persistent_) return;
    persistent_ = true;
    // Cookies hold the user's login: the engine's folders are the user's alone. The engine makes what lies
    // inside them.
    for (const auto& folder : {options_.data_dir, options_.cache_dir}) {
        if (!folder) continue;
        (void)make_own_dir_private(*folder);
    }
    std::string data = options_.data_dir->string();
    std::string cache = (options_.cache_dir ? *options_.cache_dir : *options_.data_dir / "cache").string();
    context_.reset(make_context(webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                "base-cache-directory", cache.c_str(), nullptr)));
    // Cookies stay in memory unless told where to live; a login must survive a restart.
    std::string cookies = (*options_.data_dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context_.get()),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

void GtkShell::allow_kept_storage() {
    kept_allowed_.store(true);
    dispatch([this] { prepare_kept_storage(); });
}

// The kept context, and a view in it that has already started its web process, are made while the services
// start, so that the frontend's first page waits for neither. Nothing is kept before the start has got this far.
void GtkShell::prepare_kept_storage() {
    if (persistent_) return;
    make_persistent_context();
    // Before the first window there is no view to move: that window's own view is made in the kept context.
    if (windows_.empty()) return;
    spare_view_.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "settings", view_settings(), nullptr))));
    webkit_web_view_load_uri(spare_view_.get(), "about:blank");
}

// A window leaving the shell's own pages continues in the kept context.
void GtkShell::move_to_kept_context(ShellWindow* window) {
    make_persistent_context();
    if (webkit_web_view_get_context(window->view) != context_.get()) replace_view(window);
}

// Gives the window a view in the current context (the spare one when it is ready), in place of the splash page's.
void GtkShell::replace_view(ShellWindow* window) {
    g_signal_handlers_disconnect_by_data(window->view, window);
    gtk_container_remove(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    if (!spare_view_ || webkit_web_view_get_context(spare_view_.get()) != context_.get())
        spare_view_.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "settings", view_settings(), nullptr))));
    // The container holds the view from here on.
    GObjectPtr<WebKitWebView> owned = std::move(spare_view_);
    GtkWidget* view = GTK_WIDGET(owned.get());
    window->view = WEBKIT_WEB_VIEW(view);
    gtk_container_add(GTK_CONTAINER(window->window), view);
    connect_view(window);
    gtk_widget_show(view);
}

ShellWindow* GtkShell::make_window(const WindowSetup& setup, std::shared_ptr<const WindowHooks> hooks,
                                   WebKitWebView* related) {
    auto owned = std::make_unique<ShellWindow>();
    ShellWindow* window = owned.get();
    window->shell = this;
    window->label = setup.label;
    window->hooks = std::move(hooks);

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    gtk_window_set_title(gtk_window, setup.title.c_str());
    // The label as the X window role, so that tools and session managers can tell the windows apart.
    gtk_window_set_role(gtk_window, setup.label.c_str());
    gtk_window_set_default_size(gtk_window, setup.width.value_or(DEFAULT_POPUP_WIDTH),
                                setup.height.value_or(DEFAULT_POPUP_HEIGHT));
    if (setup.min_width || setup.min_height) {
        GdkGeometry hints{};
        hints.min_width = setup.min_width.value_or(0);
        hints.min_height = setup.min_height.value_or(0);
        gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }

    GtkWidget* view;
    if (related != nullptr) {
        view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", view_settings(),
                                       nullptr));
        window->follows_requested_geometry = true;
    } else {
        view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", top_level_context(), "settings",
                                       view_settings(), nullptr));
    }
    window->view = WEBKIT_WEB_VIEW(view);
    gtk_container_add(GTK_CONTAINER(window->window), view);
    connect_view(window);
    g_signal_connect(window->window, "destroy", G_CALLBACK(&GtkShell::on_window_destroy), window);
    windows_[setup.label] = std::move(owned);
    return window;
}

void GtkShell::connect_view(ShellWindow* window) {
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), window);
    g_signal_connect(window->view, "create", G_CALLBACK(&GtkShell::on_create), window);
    g_signal_connect(window->view, "ready-to-show", G_CALLBACK(&GtkShell::on_ready_to_show), window);
    g_signal_connect(window->view, "close", G_CALLBACK(&GtkShell::on_view_close), window);
    g_signal_connect(window->view, "notify::title", G_CALLBACK(&GtkShell::on_title), window);
    g_signal_connect(window->view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), window);
}

Status GtkShell::create_window(const WindowSetup& setup, std::shared_ptr<const WindowHooks> hooks) {
    if (windows_.count(setup.label) != 0) return fail("a window labelled \"" + setup.label + "\" already exists");
    ShellWindow* window = make_window(setup, std::move(hooks), nullptr);
    webkit_web_view_load_uri(window->view, setup.url.c_str());
    gtk_widget_show_all(window->window);
    // On Wayland the launcher's token ends its startup sequence only by activating a surface: the first window's.
    if (!first_window_made_ && GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()) && !options_.activation.empty()) {
        hand_activation_to(GTK_WINDOW(window->window), options_.activation);
        gtk_window_present(GTK_WINDOW(window->window));
    }
    first_window_made_ = true;
    return {};
}

Status GtkShell::navigate(const std::string& label, const std::string& url) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("there is no window labelled \"" + label + "\"");
    if (url.empty()) return fail("the address is empty");
    ShellWindow* window = it->second.get();
    bool own_page = !options_.scheme.empty() && url.starts_with(options_.scheme + ":");
    if (!own_page) move_to_kept_context(window);
    webkit_web_view_load_uri(window->view, url.c_str());
    return {};
}

void GtkShell::set_title(const std::string& label, const std::string& title) {
    auto it = windows_.find(label);
    if (it != windows_.end()) gtk_window_set_title(GTK_WINDOW(it->second->window), title.c_str());
}

bool GtkShell::present(const std::string& label, const Activation& activation) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    GtkWindow* window = GTK_WINDOW(it->second->window);
    gtk_window_deiconify(window);
    hand_activation_to(window, activation);
    gtk_window_present(window);
    return true;
}

// Makes the launch's activation the one the next present of the window spends. X11: the startup id names the
// launch on the window and carries the time of the user's action, by which the window manager lets the window
// take the focus; it also ends that startup sequence. Wayland: the compositor's token, which GTK hands to
// xdg-activation with the present. A launcher under Wayland may give its token as the startup id only.
void GtkShell::hand_activation_to(GtkWindow* window, const Activation& activation) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (GDK_IS_X11_DISPLAY(display)) {
        if (!activation.startup_id.empty()) gtk_window_set_startup_id(window, activation.startup_id.c_str());
    } else if (GDK_IS_WAYLAND_DISPLAY(display)) {
        const std::string& token = activation.token.empty() ? activation.startup_id : activation.token;
        if (!token.empty()) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    }
}

void GtkShell::show_error_dialog(const std::string& title, const std::string& message,
                                 std::function<void()> answered) {
    GtkWindow* parent = nullptr;
    if (auto it = windows_.find("main"); it != windows_.end()) parent = GTK_WINDOW(it->second->window);
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    track_dialog(dialog, std::move(answered));
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

void GtkShell::show_prompt(const Prompt& prompt, std::function<void(std::optional<std::size_t>)> answered) {
    if (prompt_ != nullptr) gtk_widget_destroy(prompt_);
    GtkWindow* parent = nullptr;
    if (auto it = windows_.find("main"); it != windows_.end()) parent = GTK_WINDOW(it->second->window);
    // Not modal, and mapped without the focus: the page keeps the keyboard, and Return typed into a form never
    // lands on the notice. Clicking it does not lose the page's unsaved input either.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_NONE, "%s", prompt.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), prompt.title.c_str());
    gtk_window_set_focus_on_map(GTK_WINDOW(dialog), FALSE);
    for (std::size_t i = 0; i < prompt.buttons.size(); ++i) {
        GtkWidget* button =
            gtk_dialog_add_button(GTK_DIALOG(dialog), prompt.buttons[i].label.c_str(), static_cast<gint>(i));
        // Without the focus a button answers neither Return nor the space bar: only a click chooses it.
        if (prompt.buttons[i].click_only) {
            gtk_widget_set_can_focus(button, FALSE);
            gtk_widget_set_can_default(button, FALSE);
        }
    }
    const gint default_response = static_cast<gint>(prompt.default_button);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), default_response);
    // The response comes before the destruction that reports the answer. Escape and the close button count as
    // the default button; an exit request or a newer notice destroys the dialog without a response.
    auto chosen = std::make_shared<std::optional<std::size_t>>();
    struct Choice {
        std::shared_ptr<std::optional<std::size_t>> chosen;
        gint default_response;
    };
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
                              auto* choice = static_cast<Choice*>(data);
                              if (response == GTK_RESPONSE_DELETE_EVENT) response = choice->default_response;
                              if (response >= 0) *choice->chosen = static_cast<std::size_t>(response);
                          }),
                          new Choice{chosen, default_response},
                          [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags(0));
    prompt_ = dialog;
    track_dialog(dialog, [this, dialog, chosen, answered = std::move(answered)] {
        if (prompt_ == dialog) prompt_ = nullptr;
        if (answered) answered(*chosen);
    });
    gtk_widget_show_all(dialog);
}

void GtkShell::track_dialog(GtkWidget* dialog, std::function<void()> answered) {
    dialogs_.push_back(PendingDialog{dialog, std::move(answered)});
    // Every answer ends in the dialog's destruction, so that is where the waiter hears of it: OK, Escape, the
    // close button, or an exit request.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) {
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         for (auto it = shell->dialogs_.begin(); it != shell->dialogs_.end(); ++it) {
                             if (it->dialog != d) continue;
                             auto answered = std::move(it->answered);
                             shell->dialogs_.erase(it);
                             if (answered) answered();
                             break;
                         }
                     }),
                     this);
}

void GtkShell::answer_dialogs() {
    std::vector<GtkWidget*> open;
    for (const auto& pending : dialogs_) open.push_back(pending.dialog);
    for (GtkWidget* dialog : open) gtk_widget_destroy(dialog);
}

void GtkShell::dispatch(std::function<void()> task) {
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShell::request_exit(int code) {
    {
        std::lock_guard lock(exit_mutex_);
        if (!exit_code_) exit_code_ = code;
    }
    dispatch([this] {
        answer_dialogs();
        quit_loop();
    });
}

void GtkShell::quit_loop() {
    loop_ended_ = true;
    if (loop_ != nullptr) g_main_loop_quit(loop_);
}

int GtkShell::run() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    if (!loop_ended_) g_main_loop_run(loop_);
    loop_ended_ = true;
    std::lock_guard lock(exit_mutex_);
    return exit_code_.value_or(0);
}

void GtkShell::window_destroyed(ShellWindow* window) {
    g_signal_handlers_disconnect_by_data(window->view, window);
    auto it = windows_.find(window->label);
    if (it != windows_.end() && it->second.get() == window) windows_.erase(it);
    if (windows_.empty()) {
        {
            std::lock_guard lock(exit_mutex_);
            if (!exit_code_) exit_code_ = 0;
        }
        quit_loop();
    }
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
    // A link with a target asks here first and, if let through, goes on to "create", where the new-window hook
    // decides. An address the window may not show is stopped here already: let through, WebKit would open a
    // connection to it before "create" refuses.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* window = static_cast<ShellWindow*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    bool allowed = uri != nullptr && window->hooks && window->hooks->allow_navigation &&
                   window->hooks->allow_navigation(uri);
    if (allowed) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* GtkShell::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    GtkShell* shell = window->shell;
    WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr || !window->hooks || !window->hooks->new_window) return nullptr;
    std::optional<NewWindow> answer = window->hooks->new_window(uri);
    if (!answer || shell->windows_.count(answer->setup.label) != 0) return nullptr;
    // The engine fills the new view with the requested page itself; the handlers are in place before it starts.
    ShellWindow* popup = shell->make_window(answer->setup, std::move(answer->hooks), view);
    return GTK_WIDGET(popup->view);
}

void GtkShell::on_ready_to_show(WebKitWebView* view, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    if (window->follows_requested_geometry) {
        GdkRectangle requested{};
        webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &requested);
        // WebKit leaves a feature the page did not give at zero.
        if (requested.width > 0 || requested.height > 0) {
            int width = requested.width > 0 ? requested.width : DEFAULT_POPUP_WIDTH;
            int height = requested.height > 0 ? requested.height : DEFAULT_POPUP_HEIGHT;
            gtk_window_set_default_size(GTK_WINDOW(window->window), width, height);
        }
        if (requested.x != 0 || requested.y != 0) gtk_window_move(GTK_WINDOW(window->window), requested.x, requested.y);
    }
    gtk_widget_show_all(window->window);
}

void GtkShell::on_view_close(WebKitWebView*, gpointer data) {
    gtk_widget_destroy(static_cast<ShellWindow*>(data)->window);
}

void GtkShell::on_title(GObject* object, GParamSpec*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(object));
    if (title == nullptr || title[0] == '\0' || !window->hooks || !window->hooks->title_changed) return;
    window->hooks->title_changed(window->label, title);
}

void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    if (event != WEBKIT_LOAD_FINISHED || !window->hooks || !window->hooks->load_finished) return;
    const char* uri = webkit_web_view_get_uri(view);
    window->hooks->load_finished(window->label, uri != nullptr ? uri : "");
}

void GtkShell::on_window_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    window->shell->window_destroyed(window);
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<SchemeReply> reply;
    if (uri != nullptr && shell->options_.scheme_handler) reply = shell->options_.scheme_handler(uri);
    if (!reply) {
        GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    auto* text = new std::string(std::move(reply->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    gint64 length = static_cast<gint64>(g_bytes_get_size(bytes));
    g_bytes_unref(bytes);
    webkit_uri_scheme_request_finish(request, stream.get(), length, reply->media_type.c_str());
}

// The engine's processes make files with the shell's mask, 077; a download is the user's file outside the data
// folder and gets the mode the session's own umask gives it, once it exists and again when it is complete.
void give_download_its_mode(WebKitDownload* download, const char* destination) {
    const char* where = destination != nullptr ? destination : webkit_download_get_destination(download);
    if (where == nullptr) return;
    std::unique_ptr<gchar, decltype(&g_free)> path(g_str_has_prefix(where, "file:")
                                                       ? g_filename_from_uri(where, nullptr, nullptr)
                                                       : g_strdup(where),
                                                   &g_free);
    if (path) (void)give_session_mode(path.get());
}

void GtkShell::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "created-destination", G_CALLBACK(+[](WebKitDownload* d, gchar* destination, gpointer) {
                         give_download_its_mode(d, destination);
                     }),
                     nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
                         give_download_its_mode(d, nullptr);
                     }),
                     nullptr);
}

}  // namespace

std::shared_ptr<WindowShell> create_window_shell(ShellOptions options) {
    return std::make_shared<GtkShell>(std::move(options));
}

void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace orvessa::platform

// The real window under Xvfb and under a headless Wayland compositor, each test under both: the splash page's
// pixels, the navigation policy as pages exercise it, pop-ups, the single-instance hand-over with the launcher's
// activation, a scaled screen, and every way the process ends. The running shell is the probe program (the
// real shell with a startup body of the test's choosing); a second launch is the real executable.
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "gui_support.h"
#include "hand_over_inbox.h"
#include "platform/instance.h"

namespace orvessa::gui {
namespace {

const std::string DESKTOP = ORVESSA_BINARY_DIR "/orvessa-desktop";
const std::string DESKTOP_DEV = ORVESSA_BINARY_DIR "/orvessa-desktop-dev";
const std::string PROBE = ORVESSA_GUI_PROBE;
const std::string IDENTIFIER = "com.varnholt.orvessa.desktop";

// A launch with no display server at all: neither X11 nor Wayland.
const std::map<std::string, std::string> NO_DISPLAY = {{"DISPLAY", UNSET}, {"WAYLAND_DISPLAY", UNSET}};

// Every window test runs under each display server.
class DisplayTest : public testing::TestWithParam<DisplayServer> {
protected:
    bool wayland() const { return GetParam() == DisplayServer::wayland; }
};
std::string server_name(const testing::TestParamInfo<DisplayServer>& info) { return display_server_name(info.param); }
#define ON_EACH_DISPLAY_SERVER(suite)                                                                           \
    class suite : public DisplayTest {};                                                                        \
    INSTANTIATE_TEST_SUITE_P(, suite, testing::Values(DisplayServer::x11, DisplayServer::wayland), server_name)

ON_EACH_DISPLAY_SERVER(SplashWindow);
ON_EACH_DISPLAY_SERVER(Navigation);
ON_EACH_DISPLAY_SERVER(SingleInstance);
ON_EACH_DISPLAY_SERVER(Ending);
ON_EACH_DISPLAY_SERVER(WebData);
ON_EACH_DISPLAY_SERVER(ScaledScreen);

const Pixel EMBLEM_BLUE{0x1c, 0x67, 0xf6};
const Pixel WORDMARK_DARK{0x16, 0x16, 0x16};
// Tight enough to tell the emblem from the progress bar's accent (#2563eb).
constexpr int EMBLEM_TOLERANCE = 8;

std::optional<WindowInfo> wait_for_role(const Session& session, const std::string& role) {
    std::optional<WindowInfo> found;
    wait_until([&] {
        found = session.window_with_role(role);
        return found.has_value();
    });
    return found;
}

// How many lines of the text hold the needle anywhere.
std::size_t lines_with_text(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(needle) != std::string::npos) ++count;
    return count;
}

bool output_has(const Process& process, const std::string& line_prefix) {
    return !lines_with(process.out(), line_prefix).empty();
}

struct ProbePorts {
    std::string frontend, backend, outside;
};

std::optional<ProbePorts> ports_of(const Process& probe) {
    std::optional<ProbePorts> ports;
    wait_until([&] {
        auto lines = lines_with(probe.out(), "ports ");
        if (lines.empty()) return false;
        std::istringstream fields(lines[0].substr(6));
        ProbePorts p;
        fields >> p.frontend >> p.backend >> p.outside;
        ports = p;
        return true;
    });
    return ports;
}

// Waits until the splash page has drawn its logo in the main window.
std::optional<Screenshot> splash_with_logo(const Session& session, const WindowInfo& main) {
    std::optional<Screenshot> shot;
    wait_until(
        [&] {
            shot = session.screenshot(main);
            return shot && shot->count_near(EMBLEM_BLUE, EMBLEM_TOLERANCE) > 500;
        },
        WAIT, 250ms);
    return shot;
}

// The emblem's bounding box: the logo's row band and where the wordmark begins.
struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};
Box emblem_box(const Screenshot& shot) {
    Box box;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) {
            Pixel p = shot.at(x, y);
            if (std::abs(p.r - EMBLEM_BLUE.r) <= EMBLEM_TOLERANCE && std::abs(p.g - EMBLEM_BLUE.g) <= EMBLEM_TOLERANCE &&
                std::abs(p.b - EMBLEM_BLUE.b) <= EMBLEM_TOLERANCE) {
                box.x0 = std::min(box.x0, x);
                box.y0 = std::min(box.y0, y);
                box.x1 = std::max(box.x1, x);
                box.y1 = std::max(box.y1, y);
            }
        }
    return box;
}

// WCAG's relative luminance and contrast ratio.
double luminance(Pixel p) {
    auto channel = [](int value) {
        double c = value / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(p.r) + 0.7152 * channel(p.g) + 0.0722 * channel(p.b);
}
double contrast(Pixel a, Pixel b) {
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Pixels of the wordmark (right of the emblem, in its band) that stand out from the background by at least
// the 4.5:1 that text needs to be read.
int readable_wordmark_pixels(const Screenshot& shot, Pixel background) {
    Box emblem = emblem_box(shot);
    int count = 0;
    for (int y = std::max(0, emblem.y0); y <= std::min(shot.height - 1, emblem.y1); ++y)
        for (int x = emblem.x1 + 4; x < std::min(shot.width, emblem.x1 + 260); ++x)
            if (contrast(shot.at(x, y), background) >= 4.5) ++count;
    return count;
}

void expect_background(const Screenshot& shot, Pixel colour) {
    for (auto [x, y] : {std::pair{4, 4}, std::pair{shot.width - 5, 4}, std::pair{4, shot.height - 5},
                        std::pair{shot.width - 5, shot.height - 5}, std::pair{shot.width / 2, 40}}) {
        Pixel p = shot.at(x, y);
        EXPECT_NEAR(p.r, colour.r, 2) << x << "," << y;
        EXPECT_NEAR(p.g, colour.g, 2) << x << "," << y;
        EXPECT_NEAR(p.b, colour.b, 2) << x << "," << y;
    }
}

// Writes the bytes to the running instance's socket as any program of the same user could.
void send_raw(const std::filesystem::path& socket, const std::string& bytes) {
    GSocketClient* client = g_socket_client_new();
    GSocketAddress* address = g_unix_socket_address_new(socket.c_str());
    GSocketConnection* connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
    if (connection != nullptr) {
        g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)), bytes.data(), bytes.size(),
                                  nullptr, nullptr, nullptr);
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        g_object_unref(connection);
    }
    g_object_unref(address);
    g_object_unref(client);
}

TEST_P(SplashWindow, ShowsTheLogoOnTheLightBackground) {
    Session session(GetParam());
    Process app = session.start({PROBE, "idle"}, "probe");
    auto main = wait_for_role(session, "main");
    ASSERT_TRUE(main) << app.err();
    EXPECT_EQ(main->name, "Varnholt Orvessa");
    EXPECT_EQ(main->width, 1360);
    EXPECT_EQ(main->height, 860);
    // The identity a dock matches with the desktop file com.varnholt.orvessa.desktop.desktop, for its icon and
    // to group the windows: the app id the compositor was given, or the X class (instance and class).
    if (wayland()) {
        EXPECT_EQ(main->wm_class, IDENTIFIER);
    } else {
        EXPECT_EQ(main->wm_class, IDENTIFIER + "," + IDENTIFIER + ",");
        EXPECT_TRUE(main->icon);  // Wayland has no window icon: the desktop file's stands for it
    }

    auto shot = splash_with_logo(session, *main);
    ASSERT_TRUE(shot) << "the logo never appeared";
    expect_background(*shot, Pixel{0xf6, 0xf7, 0xf9});
    EXPECT_GT(readable_wordmark_pixels(*shot, Pixel{0xf6, 0xf7, 0xf9}), 200);
    Box emblem = emblem_box(*shot);
    // The wordmark in #161616 to the right of the emblem, in the same band.
    EXPECT_GT(shot->count_near(WORDMARK_DARK, 20, emblem.x1 + 4, emblem.y0, emblem.x1 + 260, emblem.y1 + 1), 200);
    // Centred: the emblem sits in the middle third of the window.
    EXPECT_GT(emblem.x0, shot->width / 3);
    EXPECT_LT(emblem.y1, 2 * shot->height / 3);

    // The splash page keeps nothing: the data folder stays untouched until the startup sequence makes it, and
    // the home folder is left alone but for the single-instance guard, which lives in the user's own data folder
    // of the identifier (private to the user), whatever folder this run's data goes to.
    EXPECT_FALSE(std::filesystem::exists(session.data() / "webview"));
    const std::string guard_folder = (session.home() / ".local" / "share" / IDENTIFIER).string();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(session.home())) {
        std::string path = entry.path().string();
        const bool guard = path == guard_folder || path == guard_folder + "/run" ||
                           path == guard_folder + "/run/guard.lock" || path == guard_folder + "/run/guard.sock";
        if (!guard) {
            EXPECT_EQ(path.find(IDENTIFIER), std::string::npos) << path;
        }
        EXPECT_EQ(path.find("webkitgtk"), std::string::npos) << path;
    }
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0);
}

TEST_P(SplashWindow, FollowsADarkTheme) {
    Session session(GetParam(), {{"GTK_THEME", "Adwaita:dark"}});
    Process app = session.start({PROBE, "idle"}, "probe");
    auto main = wait_for_role(session, "main");
    ASSERT_TRUE(main) << app.err();
    auto shot = splash_with_logo(session, *main);
    ASSERT_TRUE(shot) << "the logo never appeared";
    expect_background(*shot, Pixel{0x14, 0x17, 0x1b});
    // The wordmark is drawn light on the dark background, readable at 4.5:1 or better.
    EXPECT_GT(readable_wordmark_pixels(*shot, Pixel{0x14, 0x17, 0x1b}), 200);
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0);
}

TEST_P(Navigation, ALinkToAnotherSiteOpensTheBrowserAndTheWindowStays) {
    Session session(GetParam());
    // The launcher's activation is the shell's alone: the browser it opens gets none of it.
    Process probe = session.start({PROBE, "serve", "link.html"}, "probe",
                                  {{"XDG_ACTIVATION_TOKEN", "launch-token"}, {"DESKTOP_STARTUP_ID", "launch_TIME1"}});
    ASSERT_TRUE(wait_until([&] { return output_has(probe, "request frontend GET /alive?from=link"); }))
        << probe.out() << probe.err();
    EXPECT_EQ(session.opened(), std::vector<std::string>{"https://outside.example/path?from=link"});
    EXPECT_EQ(session.opener_launch_variables(), std::vector<std::string>{});
    auto main = session.window_with_role("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->name, "Varnholt Orvessa");  // the main window keeps the product name whatever it shows
    EXPECT_EQ(session.visible_windows().size(), 1u);
    EXPECT_TRUE(probe.running());
}

TEST_P(Navigation, ScriptPopupsAreNumberedAndFollowTheirPageTitle) {
    Session session(GetParam());
    Process probe = session.start({PROBE, "serve", "open.html"}, "probe");
    auto first = wait_for_role(session, "popup-0");
    ASSERT_TRUE(first) << probe.out() << probe.err();
    // Its page is still on its way (the server holds it back): the title is the product name.
    EXPECT_EQ(first->name, "Varnholt Orvessa");
    EXPECT_TRUE(wait_until([&] {
        auto w = session.window_with_role("popup-0");
        return w && w->name == "Popup A";
    }));
    auto second = wait_for_role(session, "popup-1");
    ASSERT_TRUE(second) << probe.out();
    EXPECT_TRUE(wait_until([&] {
        second = session.window_with_role("popup-1");
        return second && second->name == "Popup B";
    }));
    EXPECT_EQ(second->width, 500);
    EXPECT_EQ(second->height, 400);
    // A Wayland client cannot place its windows: the compositor does.
    if (!wayland()) {
        EXPECT_EQ(second->x, 30);
        EXPECT_EQ(second->y, 40);
    }
    auto main = session.window_with_role("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->name, "Varnholt Orvessa");

    // The application lives while any of its windows does.
    session.close(*main);
    EXPECT_TRUE(wait_until([&] { return !session.window_with_role("main"); }));
    EXPECT_FALSE(probe.wait(2s).has_value());
    for (const char* role : {"popup-0", "popup-1"})
        if (auto w = session.window_with_role(role)) session.close(*w);
    EXPECT_EQ(probe.wait(), 0);
}

TEST_P(Navigation, AScriptPopupOfAnOutsidePageOpensNoWindow) {
    Session session(GetParam());
    Process probe = session.start({PROBE, "serve", "open-outside.html"}, "probe");
    auto ports = ports_of(probe);
    ASSERT_TRUE(ports);
    ASSERT_TRUE(wait_until([&] { return output_has(probe, "request frontend GET /alive?from=open-outside"); }))
        << probe.out() << probe.err();
    // window.open answered null both times.
    EXPECT_TRUE(output_has(probe, "request frontend GET /alive?from=open-outside&a=true&b=true")) << probe.out();
    auto opened = session.opened();
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:" + ports->outside + "/popup",
                                                "https://outside.example/popup"}));
    EXPECT_EQ(session.visible_windows().size(), 1u);
    EXPECT_TRUE(lines_with(probe.out(), "accept outside").empty()) << probe.out();
}

TEST_P(Navigation, PagesThatGoAnywhereLoadNothingOutsideTheTwoOrigins) {
    Session session(GetParam());
    Process probe = session.start({PROBE, "serve", "anywhere.html"}, "probe");
    auto ports = ports_of(probe);
    ASSERT_TRUE(ports);
    ASSERT_TRUE(wait_until([&] { return output_has(probe, "request frontend GET /alive?from=anywhere"); }))
        << probe.out() << probe.err();
    // Not even a bare connection: the engine's speculative connections to a clicked link are off.
    EXPECT_TRUE(lines_with(probe.out(), "accept outside").empty()) << probe.out();
    EXPECT_EQ(probe.out().find("host=localhost"), std::string::npos) << probe.out();
    auto opened = session.opened();
    for (const auto& address : opened)
        EXPECT_TRUE(address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0) << address;
    for (const std::string& expected :
         {"http://127.0.0.1:" + ports->outside + "/blank", "http://127.0.0.1:" + ports->outside + "/form",
          "http://localhost:" + ports->frontend + "/via-localhost", "http://127.0.0.1:" + ports->outside + "/top"})
        EXPECT_NE(std::find(opened.begin(), opened.end(), expected), opened.end()) << expected;
    EXPECT_TRUE(probe.running());
    auto main = session.window_with_role("main");
    ASSERT_TRUE(main);
    session.close(*main);
    for (const auto& w : session.visible_windows()) session.close(w);
    EXPECT_EQ(probe.wait(), 0);
}

TEST_P(SingleInstance, ASecondLaunchHandsOverAndEndsAtOnce) {
    Session session(GetParam());
    Process first = session.start({PROBE, "idle"}, "first");
    ASSERT_TRUE(wait_for_role(session, "main")) << first.err();

    std::filesystem::path socket;
    for (const auto& entry : std::filesystem::directory_iterator(session.runtime()))
        if (entry.path().extension() == ".sock") socket = entry.path();
    ASSERT_FALSE(socket.empty());
    for (const std::string& junk : {std::string("hello"), std::string(1 << 21, 'x'), std::string("\0\0\xff", 3),
                                    std::string("ORVESSA-HANDOVER 1\n") + std::string(70000, '\0'),
                                    std::string("ORVESSA-HANDOVER 1\n/tmp\0--seed\0", 31)})
        send_raw(socket, junk);

    // The real executable, without a display: the hand-over needs none, so a second launch never starts a window
    // or a web engine (nor the startup sequence).
    Process second = session.start({DESKTOP, "--seed", "\xff\xfe not UTF-8", "--seed=1"}, "second",
                                   NO_DISPLAY);
    EXPECT_EQ(second.wait(30s), 0) << second.err();
    Process third = session.start({DESKTOP}, "third");
    EXPECT_EQ(third.wait(30s), 0) << third.err();

    EXPECT_TRUE(first.running());
    std::this_thread::sleep_for(1s);
    std::size_t shell_windows = 0;
    for (const auto& w : session.visible_windows())
        if (w.wm_class.rfind(IDENTIFIER, 0) == 0) ++shell_windows;
    EXPECT_EQ(shell_windows, 1u);
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
}

// The focus itself is checked under X11: a Wayland compositor gives it only for a token that it issued for the
// user's action (sway 1.7 ignores one it does not know, as GNOME shows "is ready" instead), which a test cannot
// make without a launcher of the compositor's. Under Wayland the window asks the compositor for it: an
// xdg-activation request for its surface after the hand-over.
TEST_P(SingleInstance, ASecondLaunchBringsTheMainWindowToTheFront) {
    Session session(GetParam());
    std::map<std::string, std::string> first_environment;
    if (wayland()) first_environment["WAYLAND_DEBUG"] = "client";
    Process first = session.start({PROBE, "serve", "open.html"}, "first", first_environment);
    auto main = wait_for_role(session, "main");
    auto popup = wait_for_role(session, "popup-0");
    ASSERT_TRUE(main && popup) << first.err();
    auto requests = [&] { return lines_with_text(first.err(), ".activate(\""); };
    std::size_t before = requests();
    if (wayland()) session.tool({"swaymsg", "[con_id=" + popup->id + "] focus"});
    else session.tool({"xdotool", "windowfocus", "--sync", popup->id});
    ASSERT_TRUE(wait_until([&] { return session.focused() == popup->id; }, 10s));

    Process second = session.start({DESKTOP}, "second", NO_DISPLAY);
    EXPECT_EQ(second.wait(30s), 0) << second.err();
    if (wayland()) EXPECT_TRUE(wait_until([&] { return requests() > before; }, 30s));
    else EXPECT_TRUE(wait_until([&] { return session.focused() == main->id; }, 30s));
}

// Watches the root window's startup notification messages, as a launcher's busy feedback does (X11 only).
class StartupWatcher {
public:
    explicit StartupWatcher(const Session& session)
        : process_(session.start({ORVESSA_XWIN, "watch-startup"}, "watcher")) {
        EXPECT_TRUE(wait_until([&] { return output_has(process_, "watching"); })) << process_.err();
    }
    // The "remove" messages for the id, written as GTK quotes it.
    std::size_t removes(const std::string& quoted_id) const {
        return lines_with(process_.out(), "remove: ID=" + quoted_id).size();
    }
    std::string out() const { return process_.out(); }

private:
    Process process_;
};

// How many xdg-activation requests the shell sent with the token, from its own protocol log (WAYLAND_DEBUG).
std::size_t activations(const Process& shell, const std::string& token) {
    std::size_t count = 0;
    std::istringstream lines(shell.err());
    for (std::string line; std::getline(lines, line);)
        if (line.find("xdg_activation_v1@") != std::string::npos &&
            line.find(".activate(\"" + token + "\", wl_surface@") != std::string::npos)
            ++count;
    return count;
}

// The launcher's activation of each launch is spent by the window it shows. The first window ends the first
// launch's startup sequence; the running window is presented with a second launch's. X11: the startup id on the
// window and the "remove" messages that a launcher's busy feedback hears; Wayland: the token in the
// xdg-activation request that presents the window, as the shell sends it to the compositor.
TEST_P(SingleInstance, TheWindowSpendsTheActivationOfEachLaunch) {
    Session session(GetParam());
    std::optional<StartupWatcher> watcher;
    if (!wayland()) watcher.emplace(session);
    std::map<std::string, std::string> first_launch = {{"DESKTOP_STARTUP_ID", "first-launch_TIME1000"},
                                                       {"XDG_ACTIVATION_TOKEN", "first-launch-token"}};
    if (wayland()) first_launch["WAYLAND_DEBUG"] = "client";
    Process first = session.start({PROBE, "idle"}, "first", first_launch);
    auto main = wait_for_role(session, "main");
    ASSERT_TRUE(main) << first.err();
    if (wayland()) {
        EXPECT_TRUE(wait_until([&] { return activations(first, "first-launch-token") == 1; }));
    } else {
        EXPECT_TRUE(wait_until([&] { return watcher->removes("\"first-launch_TIME1000\"") == 1; })) << watcher->out();
    }

    Process second = session.start({DESKTOP}, "second",
                                   {{"DESKTOP_STARTUP_ID", "second-launch_TIME2000"},
                                    {"XDG_ACTIVATION_TOKEN", "second-launch-token"}});
    EXPECT_EQ(second.wait(30s), 0) << second.err();
    if (wayland()) {
        EXPECT_TRUE(wait_until([&] { return activations(first, "second-launch-token") == 1; }));
    } else {
        EXPECT_TRUE(wait_until([&] {
            return session.tool({ORVESSA_XWIN, "prop", main->id, "_NET_STARTUP_ID"}) == "second-launch_TIME2000\n";
        }));
        EXPECT_TRUE(wait_until([&] { return watcher->removes("\"second-launch_TIME2000\"") >= 1; })) << watcher->out();
    }
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
}

// A second launch hands its activation over and, where the display allows it without a window (X11), ends its
// own startup sequence: here the running instance is one the test holds, which presents nothing and ends nothing.
TEST_P(SingleInstance, ASecondLaunchHandsOverItsActivationAndEndsItsOwnStartupSequence) {
    Session session(GetParam());
    std::optional<StartupWatcher> watcher;
    if (!wayland()) watcher.emplace(session);
    auto environment = session.environment();
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", environment["XDG_RUNTIME_DIR"]);
    test::ScopedEnv home("HOME", environment["HOME"]);
    test::ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
    auto running = platform::InstanceGuard::acquire(IDENTIFIER);
    ASSERT_TRUE(running && running->primary()) << (running ? "" : running.error());
    test::HandOverInbox inbox;
    ASSERT_TRUE(running->listen([&](platform::HandOver m) { inbox.put(std::move(m)); }));

    // A blank in the id, which the message escapes.
    Process second = session.start({DESKTOP}, "second",
                                   {{"DESKTOP_STARTUP_ID", "second launch_TIME2000"},
                                    {"XDG_ACTIVATION_TOKEN", "second-launch-token"}});
    EXPECT_EQ(second.wait(30s), 0) << second.err();
    ASSERT_TRUE(inbox.wait_for_count(1));
    auto message = inbox.messages()[0];
    EXPECT_EQ(message.activation.startup_id, "second launch_TIME2000");
    EXPECT_EQ(message.activation.token, "second-launch-token");
    if (!wayland()) {
        EXPECT_TRUE(wait_until([&] { return watcher->removes("\"second\\ launch_TIME2000\"") == 1; }))
            << watcher->out();
    }
}

TEST_P(Ending, WithoutADisplayTheShellEndsWithItsReasonAndNoDialog) {
    // The startup worker runs while the window connects to the display. Whatever it starts is stopped, and what it
    // finds wrong meanwhile (here at once: a port that is no port) does not take the display's place as the reason.
    struct Case {
        const char* name;
        std::string program;
        std::map<std::string, std::string> environment;
    };
    const Case cases[] = {
        {"a start that would succeed", DESKTOP, NO_DISPLAY},
        {"a start that fails at once", DESKTOP_DEV,
         {{"DISPLAY", UNSET}, {"WAYLAND_DISPLAY", UNSET}, {"DESKTOP_FRONTEND_PORT", "http"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(GetParam());
        Process app = session.start({c.program}, "desktop", c.environment);
        auto code = app.wait(30s);
        ASSERT_TRUE(code.has_value());
        EXPECT_NE(*code, 0);
        EXPECT_NE(*code, 1);  // 1 belongs to a fatal report
        EXPECT_EQ(app.err().rfind("error while building the app: ", 0), 0u) << app.err();
        EXPECT_EQ(app.err().find("could not start"), std::string::npos) << app.err();
        EXPECT_FALSE(std::filesystem::exists(session.data() / "pgdata" / "postmaster.pid"));
    }
}

TEST_P(Ending, ClosingTheLastWindowEndsWithZero) {
    Session session(GetParam());
    // Arguments that are not UTF-8 change nothing.
    Process app = session.start({PROBE, "idle", "\xff\xfe", "--seed\xc3"}, "probe");
    auto main = wait_for_role(session, "main");
    ASSERT_TRUE(main) << app.err();
    session.close(*main);
    EXPECT_EQ(app.wait(), 0) << app.err();
}

TEST_P(Ending, InterruptSignalsEndWithZero) {
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        Session session(GetParam());
        Process app = session.start({PROBE, "idle"}, "probe");
        ASSERT_TRUE(wait_for_role(session, "main")) << app.err();
        app.signal(number);
        EXPECT_EQ(app.wait(), 0) << "signal " << number << ": " << app.err();
    }
}

std::vector<WindowInfo> dialogs(const Session& session) {
    std::vector<WindowInfo> out;
    for (const auto& w : session.visible_windows())
        if (w.name == "Varnholt Orvessa stopped") out.push_back(w);
    return out;
}

TEST_P(Ending, AFatalReportFromAWorkerStopsShowsOneDialogAndEndsWithOne) {
    Session session(GetParam());
    Process probe = session.start({PROBE, "fatal"}, "probe");
    ASSERT_TRUE(wait_until([&] { return !dialogs(session).empty(); })) << probe.out() << probe.err();
    // Everything was stopped before the user saw the message.
    EXPECT_TRUE(output_has(probe, "service stopped")) << probe.out();
    EXPECT_EQ(probe.err(), "Varnholt Orvessa stopped: The backend exited unexpectedly (code 3).\n");
    std::this_thread::sleep_for(1s);
    auto shown = dialogs(session);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(probe.running());
    EXPECT_FALSE(output_has(probe, "report answered"));

    session.dismiss(shown[0]);
    EXPECT_EQ(probe.wait(), 1) << probe.out() << probe.err();
    EXPECT_TRUE(output_has(probe, "report answered"));
    EXPECT_EQ(lines_with(probe.out(), "service stopped").size(), 1u);
}

// The real executable's start that fails, with the dialog answered: its exit code and standard error.
std::pair<std::optional<int>, std::string> failed_start(const Session& session, Process& app) {
    std::optional<WindowInfo> dialog;
    wait_until([&] {
        for (const auto& w : session.visible_windows())
            if (w.name == "Varnholt Orvessa could not start") dialog = w;
        return dialog.has_value();
    });
    if (!dialog) return {std::nullopt, app.err()};
    session.dismiss(*dialog);
    auto code = app.wait();
    return {code, app.err()};
}

TEST_P(Ending, AnInvalidPortEndsTheStartAndLeavesTheDataFolderAlone) {
    Session session(GetParam());
    // The development build reads its ports from the environment.
    Process app = session.start({DESKTOP_DEV}, "dev", {{"DESKTOP_FRONTEND_PORT", "http"}});
    auto [code, err] = failed_start(session, app);
    EXPECT_EQ(code, 1) << err;
    EXPECT_EQ(err, "Varnholt Orvessa could not start: Invalid port \"http\": expected an integer between 1 and "
                   "65535.\n");
    std::error_code ec;
    EXPECT_TRUE(!std::filesystem::exists(session.data()) || std::filesystem::is_empty(session.data(), ec))
        << "something was made in " << session.data();
}

TEST_P(Ending, AnInstanceGuardThatCannotBeTakenEndsTheStartWithOneDialog) {
    Session session(GetParam());
    // The lock file's name is taken by a folder: the guard can neither be made nor locked.
    std::filesystem::create_directories(session.runtime() /
                                        (IDENTIFIER + "-" + std::to_string(geteuid()) + ".lock"));
    Process app = session.start({DESKTOP}, "desktop");
    auto [code, err] = failed_start(session, app);
    EXPECT_EQ(code, 1) << err;
    EXPECT_EQ(err.rfind("Varnholt Orvessa could not start: The single-instance guard cannot be taken: ", 0), 0u)
        << err;
    EXPECT_FALSE(std::filesystem::exists(session.data() / "pgdata"));
}

TEST_P(Ending, SigtermWhileTheDialogShowsEndsWithZero) {
    Session session(GetParam());
    Process probe = session.start({PROBE, "fatal"}, "probe");
    ASSERT_TRUE(wait_until([&] { return !dialogs(session).empty(); })) << probe.out() << probe.err();
    probe.signal(SIGTERM);
    EXPECT_EQ(probe.wait(), 0) << probe.out() << probe.err();
}

// The first run makes the engine's kept storage while the start goes on, as the shell does once its checks pass,
// and the page that stores the login runs in it; the second makes it at its first navigation.
TEST_P(WebData, ALoginSurvivesARestart) {
    Session session(GetParam());
    std::optional<ProbePorts> ports;
    {
        Process probe = session.start({PROBE, "serve", "set-cookie.html"}, "first",
                                      {{"ORVESSA_PROBE_PREPARE_STORAGE", "1"}});
        ports = ports_of(probe);
        ASSERT_TRUE(ports);
        ASSERT_TRUE(wait_until([&] { return output_has(probe, "request frontend GET /stored"); })) << probe.err();
        EXPECT_TRUE(output_has(probe, "storage prepared")) << probe.out();
        auto main = session.window_with_role("main");
        ASSERT_TRUE(main);
        session.close(*main);
        ASSERT_EQ(probe.wait(), 0);
    }
    Process probe = session.start({PROBE, "serve", "check-cookie.html", ports->frontend, ports->backend, ports->outside},
                                  "second");
    ASSERT_TRUE(wait_until([&] { return output_has(probe, "request frontend GET /report"); })) << probe.err();
    std::string report = lines_with(probe.out(), "request frontend GET /report")[0];
    EXPECT_NE(report.find("remembered=yes"), std::string::npos) << report;
    EXPECT_NE(report.find("cookie=session=s3cret"), std::string::npos) << report;
    // The web engine keeps its data in the data directory, for the user alone.
    for (const char* folder : {"webview/data", "webview/cache"}) {
        auto status = std::filesystem::status(session.data() / folder);
        EXPECT_TRUE(std::filesystem::is_directory(status)) << folder;
        EXPECT_EQ(status.permissions() & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                  std::filesystem::perms::none)
            << folder;
    }
}

// The shell makes its files for the user alone whatever the session's umask, but a download is the user's own
// file outside the data folder: it gets the mode that umask gives it, and the engine's storage stays private.
TEST_P(WebData, ADownloadKeepsTheSessionsUmaskWhileTheEnginesFilesStayPrivate) {
    Session session(GetParam());
    std::filesystem::path downloads = session.home() / "Downloads";
    std::filesystem::create_directories(downloads);
    std::filesystem::create_directories(session.root() / "config");
    test::write_file(session.root() / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    mode_t before = umask(022);
    Process probe = session.start({PROBE, "serve", "download.html"}, "download", {{"ORVESSA_PROBE_PREPARE_STORAGE", "1"}});
    umask(before);
    const std::filesystem::path file = downloads / "report.csv";
    ASSERT_TRUE(wait_until([&] { return test::read_file(file) == "name,total\nLedger Ltd,12\n"; })) << probe.err();
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(session.data() / "webview" / "data" / "cookies.sqlite"); }));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(session.data() / "webview")) {
        if (entry.is_symlink() || entry.is_socket()) continue;
        EXPECT_EQ(entry.status().permissions() & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                  std::filesystem::perms::none)
            << entry.path();
    }
    auto main = session.window_with_role("main");
    ASSERT_TRUE(main);
    session.close(*main);
    EXPECT_EQ(probe.wait(), 0);
}

// A screen at scale 2 (X11: GDK_SCALE on a screen of twice the pixels; Wayland: the compositor's output scale):
// the splash page, a pop-up and the dialog draw at twice the pixels, at the same logical size.
TEST_P(ScaledScreen, TheSplashPageAPopupAndTheDialogDrawAtTwiceThePixels) {
    const std::map<std::string, std::string> scale = {{"GDK_SCALE", wayland() ? UNSET : "2"}};
    {
        Session session(GetParam(), scale, 2);
        Process app = session.start({PROBE, "idle"}, "probe");
        auto main = wait_for_role(session, "main");
        ASSERT_TRUE(main) << app.err();
        auto shot = splash_with_logo(session, *main);
        ASSERT_TRUE(shot) << "the logo never appeared";
        EXPECT_EQ(shot->width, 2 * 1360);
        EXPECT_EQ(shot->height, 2 * 860);
        // The emblem: 24.5 of the logo's 151 units, drawn 240 logical pixels wide.
        Box emblem = emblem_box(*shot);
        EXPECT_NEAR(emblem.x1 - emblem.x0 + 1, 2 * 240 * 24.5 / 151, 6);
        expect_background(*shot, Pixel{0xf6, 0xf7, 0xf9});
        app.signal(SIGTERM);
        EXPECT_EQ(app.wait(), 0);
    }
    {
        Session session(GetParam(), scale, 2);
        Process probe = session.start({PROBE, "serve", "open.html"}, "probe");
        std::optional<WindowInfo> popup;
        ASSERT_TRUE(wait_until([&] {
            for (const auto& w : session.visible_windows())
                if (w.name == "Popup B") popup = w;
            return popup.has_value();
        })) << probe.err();
        auto shot = session.screenshot(*popup);
        ASSERT_TRUE(shot);
        EXPECT_EQ(shot->width, 2 * 500);
        EXPECT_EQ(shot->height, 2 * 400);
    }
    {
        Session session(GetParam(), scale, 2);
        Process probe = session.start({PROBE, "fatal"}, "probe");
        ASSERT_TRUE(wait_until([&] { return !dialogs(session).empty(); })) << probe.out() << probe.err();
        auto dialog = dialogs(session)[0];
        std::optional<Screenshot> shot;
        // Its text drawn: dark pixels of the message on the dialog's light background.
        EXPECT_TRUE(wait_until([&] {
            shot = session.screenshot(dialog);
            return shot && shot->count_near(Pixel{0x2e, 0x34, 0x36}, 40) > 400;
        }));
        ASSERT_TRUE(shot);
        // The message's line, "The backend exited unexpectedly (code 3).", needs far more than 400 pixels at scale 2.
        EXPECT_GT(shot->width, 600);
        session.dismiss(dialog);
        EXPECT_EQ(probe.wait(), 1);
    }
}

}  // namespace
}  // namespace orvessa::gui

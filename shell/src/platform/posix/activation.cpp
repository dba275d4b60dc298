// The launcher's startup id and activation token, and the end of an X11 startup sequence without a window: the
// "remove" message that freedesktop.org's startup notification broadcasts on the root window.
#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/activation.h"

namespace orvessa::platform {

namespace {

// Takes the variable's value and removes it from the environment.
std::string take_variable(const char* name) {
    const char* value = std::getenv(name);
    std::string taken = value != nullptr ? value : "";
    unsetenv(name);
    return taken;
}

// A value of a startup notification message, quoted, with a blank, a quote and a backslash escaped: as GTK writes
// the messages of a window's startup id, so that a launcher reads both alike.
std::string message_value(const std::string& value) {
    std::string quoted = "\"";
    for (char c : value) {
        if (c == ' ' || c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

struct DisplayClose {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// Broadcasts the message as the protocol carries it: 20 bytes a client message, the first of type
// _NET_STARTUP_INFO_BEGIN and the rest _NET_STARTUP_INFO, ended by a NUL byte, from a window of the sender's own.
void broadcast(Display* display, const std::string& message) {
    Window root = DefaultRootWindow(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = PropertyChangeMask | StructureNotifyMask;
    Window sender = XCreateWindow(display, root, -100, -100, 1, 1, 0, CopyFromParent, CopyFromParent, CopyFromParent,
                                  CWOverrideRedirect | CWEventMask, &attributes);
    Atom begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
    Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
    const std::size_t length = message.size() + 1;  // with its NUL byte
    for (std::size_t at = 0; at < length; at += 20) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.message_type = at == 0 ? begin : more;
        event.xclient.display = display;
        event.xclient.window = sender;
        event.xclient.format = 8;
        std::size_t n = std::min<std::size_t>(20, length - at);
        std::memcpy(event.xclient.data.b, message.c_str() + at, n);
        XSendEvent(display, root, False, PropertyChangeMask, &event);
    }
    XDestroyWindow(display, sender);
    XFlush(display);
}

}  // namespace

Activation take_launch_activation() {
    Activation activation;
    activation.startup_id = take_variable("DESKTOP_STARTUP_ID");
    activation.token = take_variable("XDG_ACTIVATION_TOKEN");
    return activation;
}

void end_startup_sequence(const Activation& activation) {
    if (activation.startup_id.empty()) return;
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || name[0] == '\0') return;
    std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(name));
    if (!display) return;  // the feedback then ends at the launcher's time-out, as before
    broadcast(display.get(), "remove: ID=" + message_value(activation.startup_id));
}

}  // namespace orvessa::platform

// X helper of the window tests, for what xdotool cannot do on a display without a window manager:
//   orvessa_xwin list        one line per top-level window with a name:
//                            ID MAPPED(0|1) X Y WIDTH HEIGHT ICON(0|1) ROLE CLASS NAME...
//   orvessa_xwin close ID    asks the window to close, as a window manager's close button does
//                            (WM_DELETE_WINDOW), rather than destroying it under the program's feet.
//   orvessa_xwin prop ID NAME  the text of a window's property
//   orvessa_xwin watch-startup prints "watching", then every startup notification message broadcast on the
//                            root window (_NET_STARTUP_INFO_BEGIN and _NET_STARTUP_INFO), one a line, as a
//                            launcher's busy feedback hears them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Lists the named children of the root window, or sends a given window a close request, over one
// display connection that main opens and closes. The listing reads each window's properties as raw
// bytes and fills empty role and class fields with a placeholder, so the space-separated columns
// before the name keep their positions. An ID it prints can be passed back as the argument of the
// close action. The exit code is 2 without a display or with unrecognised arguments, 1 when the
// query or the send fails, and 0 otherwise.
std::string text_property(Display* display, Window window, const char* name) {
    // With True the atom is only looked up, not created; None means the server has no such name,
    // so no window can carry the property.
    Atom atom = XInternAtom(display, name, True);
    if (atom == None) return "";
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, atom, 0, 4096, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success ||
        data == nullptr)
        return "";
    // The explicit length keeps embedded zero bytes, which separate the two strings in WM_CLASS.
    std::string value(reinterpret_cast<char*>(data), count);
    XFree(data);
    return value;
}

bool has_property(Display* display, Window window, const char* name) {
    Atom atom = XInternAtom(display, name, True);
    if (atom == None) return false;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // Two 32-bit units are enough to prove presence without fetching a whole icon. A missing
    // property also returns Success, hence the test on count; an empty one counts as absent.
    bool present = XGetWindowProperty(display, window, atom, 0, 2, False, AnyPropertyType, &type, &format, &count,
                                      &after, &data) == Success &&
                   count > 0;
    if (data != nullptr) XFree(data);
    return present;
}

std::string word(std::string s) {
    if (s.empty()) return "-";
    for (auto& c : s)
        if (c == ' ' || c == '\n') c = '_';
    return s;
}

int list(Display* display) {
    Window root = DefaultRootWindow(display), parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 1;
    for (unsigned i = 0; i < count; ++i) {
        Window w = children[i];
        std::string name = text_property(display, w, "_NET_WM_NAME");
        if (name.empty()) name = text_property(display, w, "WM_NAME");
        if (name.empty()) continue;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, w, &attributes)) continue;
        int x = 0, y = 0;
        Window child;
        // The window's own origin is translated to root coordinates, so x and y are those of its
        // inside corner, without the border.
        XTranslateCoordinates(display, w, root, 0, 0, &x, &y, &child);
        std::string wm_class = text_property(display, w, "WM_CLASS");
        // Zero bytes would end the %s output early: "app\0App\0" becomes "app,App,".
        std::replace(wm_class.begin(), wm_class.end(), '\0', ',');
        std::printf("0x%lx %d %d %d %d %d %d %s %s %s\n", static_cast<unsigned long>(w),
                    attributes.map_state == IsViewable ? 1 : 0, x, y, attributes.width, attributes.height,
                    has_property(display, w, "_NET_WM_ICON") ? 1 : 0,
                    word(text_property(display, w, "WM_WINDOW_ROLE")).c_str(), word(wm_class).c_str(), name.c_str());
    }
    if (children != nullptr) XFree(children);
    return 0;
}

int close_window(Display* display, Window w) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    if (!XSendEvent(display, w, False, NoEventMask, &event)) return 1;
    XSync(display, False);
    return 0;
}

// A message arrives in pieces of 20 bytes, each sender's on its own window, until a NUL byte ends it.
int watch_startup(Display* display) {
    Window root = DefaultRootWindow(display);
    XSelectInput(display, root, PropertyChangeMask);
    Atom begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
    Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
    XSync(display, False);
    std::printf("watching\n");
    std::fflush(stdout);
    std::map<Window, std::string> partial;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != ClientMessage || event.xclient.format != 8) continue;
        if (event.xclient.message_type != begin && event.xclient.message_type != more) continue;
        std::string& text = partial[event.xclient.window];
        if (event.xclient.message_type == begin) text.clear();
        for (int i = 0; i < 20; ++i) {
            char c = event.xclient.data.b[i];
            if (c == '\0') {
                std::printf("%s\n", text.c_str());
                std::fflush(stdout);
                partial.erase(event.xclient.window);
                break;
            }
            text.push_back(c);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "orvessa_xwin: no display\n");
        return 2;
    }
    int rc = 2;
    if (argc == 2 && std::strcmp(argv[1], "list") == 0) rc = list(display);
    else if (argc == 3 && std::strcmp(argv[1], "close") == 0)
        rc = close_window(display, static_cast<Window>(std::strtoul(argv[2], nullptr, 0)));
    else if (argc == 4 && std::strcmp(argv[1], "prop") == 0) {
        std::printf("%s\n",
                    text_property(display, static_cast<Window>(std::strtoul(argv[2], nullptr, 0)), argv[3]).c_str());
        rc = 0;
    } else if (argc == 2 && std::strcmp(argv[1], "watch-startup") == 0)
        rc = watch_startup(display);
    XCloseDisplay(display);
    return rc;
}

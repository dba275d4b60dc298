// The input devices of a headless Wayland compositor, which has none of its own: one virtual pointer and one
// virtual keyboard with the standard US keymap, made on the seat before the program under test connects (as on a
// desktop, so that its toolkit binds them at once and reads keys with the keymap they come with). It says "ready"
// once the compositor has both, and keeps them until its standard input closes.
//
// The pointer is moved and clicked with the compositor's own cursor commands (sway: `seat - cursor set/press/
// release`). Keys are typed through the socket named on the command line: a client sends a key's name ("Return")
// and a line end, and reads "done" once the press and the release have reached the compositor.
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// What is needed of the wlroots virtual-pointer protocol and the virtual-keyboard protocol: each manager's first
// request makes a device for a seat; the pointer is only held, the keyboard is given its keymap and its keys.
const wl_interface virtual_pointer = {"zwlr_virtual_pointer_v1", 1, 0, nullptr, 0, nullptr};
const wl_interface* pointer_types[] = {&wl_seat_interface, &virtual_pointer};
const wl_message pointer_manager_requests[] = {{"create_virtual_pointer", "?on", pointer_types}};
const wl_interface pointer_manager = {"zwlr_virtual_pointer_manager_v1", 1, 1, pointer_manager_requests, 0, nullptr};

const wl_interface* no_types[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
const wl_message keyboard_requests[] = {{"keymap", "uhu", no_types}, {"key", "uuu", no_types}};
const wl_interface virtual_keyboard = {"zwp_virtual_keyboard_v1", 1, 2, keyboard_requests, 0, nullptr};
const wl_interface* keyboard_types[] = {&wl_seat_interface, &virtual_keyboard};
const wl_message keyboard_manager_requests[] = {{"create_virtual_keyboard", "on", keyboard_types}};
const wl_interface keyboard_manager = {"zwp_virtual_keyboard_manager_v1", 1, 1, keyboard_manager_requests, 0,
                                       nullptr};
constexpr uint32_t KEYMAP_XKB_V1 = 1, KEY_RELEASED = 0, KEY_PRESSED = 1;

struct Globals {
    wl_seat* seat = nullptr;
    wl_proxy* pointers = nullptr;
    wl_proxy* keyboards = nullptr;
};

void global_added(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* g = static_cast<Globals*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && g->seat == nullptr)
        g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (std::strcmp(interface, pointer_manager.name) == 0)
        g->pointers = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &pointer_manager, 1));
    else if (std::strcmp(interface, keyboard_manager.name) == 0)
        g->keyboards = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &keyboard_manager, 1));
}

void global_removed(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registry_listener = {global_added, global_removed};

// The evdev code of the key that gives this keysym without modifiers, or -1.
int evdev_code(xkb_keymap* keymap, xkb_keysym_t wanted) {
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
        const xkb_keysym_t* syms = nullptr;
        int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
        for (int i = 0; i < n; ++i)
            if (syms[i] == wanted) return static_cast<int>(code) - 8;
    }
    return -1;
}

int listen_on(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    unlink(path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0)
        return -1;
    return fd;
}

// One client's keys, a line each, answered "done" or "unknown".
void serve(int client, wl_display* display, wl_proxy* keyboard, xkb_keymap* keymap) {
    std::string line;
    char c;
    while (read(client, &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        int code = evdev_code(keymap, xkb_keysym_from_name(line.c_str(), XKB_KEYSYM_NO_FLAGS));
        if (code >= 0) {
            wl_proxy_marshal(keyboard, 1, 0u, static_cast<uint32_t>(code), KEY_PRESSED);
            wl_proxy_marshal(keyboard, 1, 1u, static_cast<uint32_t>(code), KEY_RELEASED);
            wl_display_roundtrip(display);
        }
        const char* answer = code >= 0 ? "done\n" : "unknown\n";
        if (write(client, answer, std::strlen(answer)) < 0) break;
        line.clear();
    }
    close(client);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s KEY-SOCKET\n", argv[0]);
        return 2;
    }
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no Wayland display\n");
        return 1;
    }
    Globals g;
    wl_registry_add_listener(wl_display_get_registry(display), &registry_listener, &g);
    wl_display_roundtrip(display);
    if (g.seat == nullptr || g.pointers == nullptr || g.keyboards == nullptr) {
        std::fprintf(stderr, "the compositor offers no seat, or no virtual pointers or keyboards\n");
        return 1;
    }
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap = context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    if (text == nullptr) {
        std::fprintf(stderr, "no US keymap\n");
        return 1;
    }
    const std::size_t size = std::strlen(text) + 1;
    int keymap_fd = memfd_create("keymap", MFD_CLOEXEC);
    if (keymap_fd < 0 || write(keymap_fd, text, size) != static_cast<ssize_t>(size)) {
        std::fprintf(stderr, "cannot hand over the keymap\n");
        return 1;
    }
    wl_proxy_marshal_constructor(g.pointers, 0, &virtual_pointer, g.seat, nullptr);
    wl_proxy* keyboard = wl_proxy_marshal_constructor(g.keyboards, 0, &virtual_keyboard, g.seat, nullptr);
    wl_proxy_marshal(keyboard, 0, KEYMAP_XKB_V1, keymap_fd, static_cast<uint32_t>(size));
    int keys = listen_on(argv[1]);
    if (keyboard == nullptr || wl_display_roundtrip(display) < 0 || keys < 0) {
        std::fprintf(stderr, "the compositor refused the devices, or the key socket cannot be made\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // Until the input closes: one key client at a time, and the compositor's events read so that it never
    // waits on us.
    for (;;) {
        pollfd fds[3] = {{0, POLLIN, 0}, {keys, POLLIN, 0}, {wl_display_get_fd(display), POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) continue;
        if (fds[0].revents != 0) {
            char buffer[64];
            if (read(0, buffer, sizeof buffer) <= 0) break;
        }
        if (fds[1].revents & POLLIN) {
            int client = accept4(keys, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) serve(client, display, keyboard, keymap);
        }
        if (fds[2].revents & POLLIN && wl_display_dispatch(display) < 0) break;
    }
    unlink(argv[1]);
    wl_display_disconnect(display);
    return 0;
}

// A pointer device for a headless Wayland compositor, which has none of its own: it creates one virtual pointer
// on the seat, says "ready" once the compositor has it, and keeps it until its standard input closes. The tests
// then move and click it with the compositor's own cursor commands (sway: `seat - cursor set/press/release`), so
// that the program under test sees a real pointer enter its window and press its buttons.
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
// The two interfaces of the wlroots virtual-pointer protocol that are needed: the manager's first request makes
// a pointer for a seat; the pointer itself is only held.
static const struct wl_interface virtual_pointer = {"zwlr_virtual_pointer_v1", 1, 0, nullptr, 0, nullptr};
static const struct wl_interface* create_types[] = {&wl_seat_interface, &virtual_pointer};
static const struct wl_message manager_requests[] = {{"create_virtual_pointer", "?on", create_types}};
static const struct wl_interface manager_interface = {"zwlr_virtual_pointer_manager_v1", 1, 1, manager_requests, 0,
                                                      nullptr};

struct globals {
    struct wl_seat* seat;
    struct wl_proxy* manager;
};

static void global_added(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                         uint32_t) {
    auto* g = static_cast<globals*>(data);
    if (strcmp(interface, wl_seat_interface.name) == 0 && g->seat == nullptr)
        g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (strcmp(interface, manager_interface.name) == 0)
        g->manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &manager_interface, 1));
}

static void global_removed(void*, struct wl_registry*, uint32_t) {
    
}

static const struct wl_registry_listener registry_listener = {global_added, global_removed};

int main(void) {
    struct wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        fprintf(stderr, "no Wayland display\n");
        return 1;
    }
    struct globals g = {nullptr, nullptr};
    wl_registry_add_listener(wl_display_get_registry(display), &registry_listener, &g);
    wl_display_roundtrip(display);
    if (g.seat == nullptr || g.manager == nullptr) {
        fprintf(stderr, "the compositor offers no seat or no virtual pointers\n");
        return 1;
    }
    wl_proxy* pointer = wl_proxy_marshal_constructor(g.manager, 0, &virtual_pointer, g.seat, nullptr);
    if (pointer == nullptr || wl_display_roundtrip(display) < 0) {
        fprintf(stderr, "the compositor refused a virtual pointer\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    char buffer[64];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    wl_display_disconnect(display);
    return 0;
}

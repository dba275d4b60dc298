/*
 * Judges which addresses a window may load, and numbers the pop-ups. make_allowed_origins writes
 * the local origins as text, judge_navigation compares a parsed address with them, and
 * allow_navigation turns the verdict into yes or no, passing outside addresses to the opener. The
 * comparison is between exact strings, so loopback_origin must write an origin just as url_origin
 * does.
 */
#include "desktop/navigation.h"

#include <atomic>

#include "desktop/url.h"

namespace orvessa {

namespace {
std::atomic<std::uint64_t> popup_counter{0};

std::string loopback_origin(std::uint16_t port) {
    // The origin's own serialisation: a port equal to the scheme's default is not written.
    std::string origin = std::string("http://") + LOOPBACK_HOST;
    if (port != 80) {
        origin += ':';
        origin += std::to_string(port);
    }
    return origin;
}
}  // namespace

std::shared_ptr<const AllowedOrigins> make_allowed_origins(const PortChoice& ports) {
    Ports chosen = ports ? *ports : Ports{};
    return std::make_shared<const AllowedOrigins>(
        AllowedOrigins{loopback_origin(chosen.frontend_port), loopback_origin(chosen.backend_port)});
}

NavigationVerdict judge_navigation(std::string_view text, const AllowedOrigins& origins) {
    auto url = parse_url(text);
    if (!url) return NavigationVerdict::refuse;
    if (url->scheme == "about" && url->opaque_path && (url->path == "blank" || url->path == "srcdoc"))
        return NavigationVerdict::allow;
    if (url->scheme == ASSET_SCHEME && url->has_host && url->host == ASSET_HOST && !url->port)
        return NavigationVerdict::allow;
    // Scheme, host and port must all match: an http address on an allowed host but another port
    // ends as open_outside.
    if (auto origin = url_origin(*url)) {
        for (const auto& allowed : origins)
            if (*origin == allowed) return NavigationVerdict::allow;
    }
    if (url->scheme == "http" || url->scheme == "https") return NavigationVerdict::open_outside;
    return NavigationVerdict::refuse;
}

bool allow_navigation(std::string_view url, const AllowedOrigins& origins, const UrlOpener& opener) {
    switch (judge_navigation(url, origins)) {
    case NavigationVerdict::allow:
        return true;
    case NavigationVerdict::open_outside:
        // Without an opener the address is dropped, and the window still does not load it.
        if (opener) opener(trim_url_text(url));
        return false;
    case NavigationVerdict::refuse:
        break;
    }
    return false;
}

// fetch_add returns the value before the increment, so the first label is "popup-0" and concurrent
// callers get different numbers.
std::uint64_t next_popup_number() { return popup_counter.fetch_add(1); }

std::string popup_label(std::uint64_t number) {
    std::string label = "popup-";
    label += std::to_string(number);
    return label;
}

}  // namespace orvessa

// The window policy as a table: what loads in the window, what goes to the browser, what goes nowhere.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/navigation.h"
#include "desktop/url.h"

namespace orvessa {
namespace {

using V = NavigationVerdict;

struct PolicyCase {
    const char* url;
    V verdict;
};

// CTest names each case after its printed value: keep it to plain characters.
std::string plain(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '/' || c == '.' || c == '-' || c == '@';
        out.push_back(keep ? c : '_');
    }
    return out.empty() ? "(empty)" : out;
}

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << plain(c.url); }

const AllowedOrigins& default_origins() {
    static const auto origins = make_allowed_origins(Ports{47831, 47832});
    return *origins;
}

class PolicyTable : public testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyTable, JudgesAndOpensOnlyOutsideWebAddresses) {
    const PolicyCase& c = GetParam();
    EXPECT_EQ(judge_navigation(c.url, default_origins()), c.verdict) << c.url;

    std::vector<std::string> opened;
    bool allowed = allow_navigation(c.url, default_origins(), [&](const std::string& u) { opened.push_back(u); });
    EXPECT_EQ(allowed, c.verdict == V::allow) << c.url;
    if (c.verdict == V::open_outside) {
        ASSERT_EQ(opened.size(), 1u) << c.url;
        EXPECT_EQ(opened[0], trim_url_text(c.url));
    } else {
        EXPECT_TRUE(opened.empty()) << c.url << " opened " << (opened.empty() ? "" : opened[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, PolicyTable,
    testing::Values(
        // The engine's own empty documents.
        PolicyCase{"about:blank", V::allow}, PolicyCase{"about:srcdoc", V::allow},
        PolicyCase{"about:blank#top", V::allow}, PolicyCase{"ABOUT:blank", V::allow},
        PolicyCase{"about:Blank", V::refuse}, PolicyCase{"about:config", V::refuse},
        PolicyCase{"about://blank", V::refuse},
        // The embedded assets under the shell's scheme and host.
        PolicyCase{"orvessa://localhost/splash.html", V::allow},
        PolicyCase{"orvessa://localhost/new-logo.svg", V::allow},
        PolicyCase{"ORVESSA://localhost/splash.html", V::allow},
        PolicyCase{"orvessa://LOCALHOST/splash.html", V::refuse}, PolicyCase{"orvessa://evil/splash.html", V::refuse},
        PolicyCase{"orvessa://localhost:8080/splash.html", V::refuse}, PolicyCase{"orvessa:splash.html", V::refuse},
        // The two allowed origins, however the address is spelled.
        PolicyCase{"http://127.0.0.1:47831/login", V::allow}, PolicyCase{"http://127.0.0.1:47832/api/health", V::allow},
        PolicyCase{"http://127.0.0.1:47831", V::allow}, PolicyCase{"HTTP://127.0.0.1:47831/login", V::allow},
        PolicyCase{"http://127.0.0.1:047831/", V::allow}, PolicyCase{"http:127.0.0.1:47831/x", V::allow},
        PolicyCase{"http://2130706433:47831/", V::allow}, PolicyCase{"http://0x7f.1:47831/", V::allow},
        PolicyCase{"  http://127.0.0.1:47831/login\n", V::allow}, PolicyCase{"http://127.0.0.1:478\t31/", V::allow},
        PolicyCase{"http://127%2e0.0.1:47831/", V::allow}, PolicyCase{"http://127.0.0.1%2e0.0.1:47831/", V::refuse},
        // User info does not change the origin, in either direction.
        PolicyCase{"http://user:secret@127.0.0.1:47831/login", V::allow},
        PolicyCase{"https://127.0.0.1:47831@evil.example/", V::open_outside},
        PolicyCase{"http://127.0.0.1:47831@evil.example:47831/", V::open_outside},
        // Same machine, other origin: localhost is another host, and the ports and schemes must match.
        PolicyCase{"http://localhost:47831/login", V::open_outside},
        PolicyCase{"http://LOCALHOST:47831/login", V::open_outside},
        PolicyCase{"http://127.0.0.1:47833/", V::open_outside}, PolicyCase{"http://127.0.0.1/", V::open_outside},
        PolicyCase{"https://127.0.0.1:47831/login", V::open_outside}, PolicyCase{"http://[::1]:47831/", V::open_outside},
        PolicyCase{"http://127.0.0.2:47831/", V::open_outside},
        // Elsewhere on the web: the browser opens it.
        PolicyCase{"https://example.com/docs?q=1#x", V::open_outside},
        PolicyCase{"HTTPS://EXAMPLE.COM/", V::open_outside},
        PolicyCase{"https://bücher.example/katalog", V::open_outside},
        PolicyCase{"https://xn--bcher-kva.example/", V::open_outside},
        // Other schemes: nothing loads and nothing opens.
        PolicyCase{"mailto:someone@example.com", V::refuse}, PolicyCase{"tel:+4930123456", V::refuse},
        PolicyCase{"file:///etc/passwd", V::refuse}, PolicyCase{"FILE:///etc/passwd", V::refuse},
        PolicyCase{"data:text/html,<script>alert(1)</script>", V::refuse},
        PolicyCase{"javascript:alert(document.cookie)", V::refuse}, PolicyCase{"JavaScript:alert(1)", V::refuse},
        PolicyCase{"ws://127.0.0.1:47831/socket", V::refuse}, PolicyCase{"ftp://example.com/file", V::refuse},
        PolicyCase{"blob:http://127.0.0.1:47831/5f1c", V::allow}, PolicyCase{"blob:https://evil.example/5f1c", V::refuse},
        PolicyCase{"view-source:http://127.0.0.1:47831/", V::refuse},
        // Not addresses at all.
        PolicyCase{"", V::refuse}, PolicyCase{"login", V::refuse}, PolicyCase{"//127.0.0.1:47831/", V::refuse},
        PolicyCase{"http://", V::refuse}, PolicyCase{"http://127.0.0.1:99999/", V::refuse},
        PolicyCase{"http://127.0.0.1:47831x/", V::refuse}, PolicyCase{"http://[::1/", V::refuse},
        PolicyCase{"http://exa mple.com/", V::refuse}, PolicyCase{"http://256.0.0.1/", V::refuse},
        PolicyCase{"https://xn--a.example/", V::refuse}, PolicyCase{"http://\xff\xfe.example/", V::refuse}));

struct OriginCase {
    const char* url;
    std::optional<std::string> origin;
};

void PrintTo(const OriginCase& c, std::ostream* os) { *os << plain(c.url); }

class OriginTable : public testing::TestWithParam<OriginCase> {};

TEST_P(OriginTable, SerialisesInAscii) {
    const OriginCase& c = GetParam();
    EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, OriginTable,
    testing::Values(OriginCase{"http://127.0.0.1:47831/login", "http://127.0.0.1:47831"},
                    OriginCase{"https://example.com:443/x", "https://example.com"},
                    OriginCase{"http://example.com:80", "http://example.com"},
                    OriginCase{"https://example.com:80/", "https://example.com:80"},
                    OriginCase{"HTTPS://User:Pw@WWW.Example.COM./a", "https://www.example.com."},
                    OriginCase{"https://bücher.example/", "https://xn--bcher-kva.example"},
                    OriginCase{"https://BÜCHER.example/", "https://xn--bcher-kva.example"},
                    OriginCase{"https://münchen.de/", "https://xn--mnchen-3ya.de"},
                    OriginCase{"https://пример.рф/", "https://xn--e1afmkfd.xn--p1ai"},
                    OriginCase{"http://例え.テスト/", "http://xn--r8jz45g.xn--zckzah"},
                    OriginCase{"http://ｅｘａｍｐｌｅ．ｃｏｍ/", "http://example.com"},
                    // The full UTS #46 mapping, as browsers apply it: capitals of every script fold, a dotted
                    // capital I keeps its dot, ß stays, compatibility forms decompose, soft hyphens vanish.
                    OriginCase{"https://ՀԱՅ.example/", "https://xn--y9a3aq.example"},
                    OriginCase{"https://հայ.example/", "https://xn--y9a3aq.example"},
                    OriginCase{"https://İstanbul.example/", "https://xn--istanbul-o0e.example"},
                    OriginCase{"https://ΣΊΣΥΦΟΣ.example/", "https://xn--kxa6akbbkh.example"},
                    OriginCase{"https://faß.de/", "https://xn--fa-hia.de"},
                    OriginCase{"https://Ⅻ.example/", "https://xii.example"},
                    OriginCase{"https://a\u00ADb.example/", "https://ab.example"},
                    OriginCase{"https://ab--cd.example/", "https://ab--cd.example"},
                    OriginCase{"http://１２７．０．０．１:47831/", "http://127.0.0.1:47831"},
                    OriginCase{"http://%65xample.com/", "http://example.com"},
                    OriginCase{"http://0177.0.0.1/", "http://127.0.0.1"},
                    OriginCase{"http://127.1/", "http://127.0.0.1"},
                    OriginCase{"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080"},
                    OriginCase{"http://[2001:DB8::0:1]/", "http://[2001:db8::1]"},
                    OriginCase{"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]"},
                    OriginCase{"https:\\\\example.com\\path", "https://example.com"},
                    OriginCase{"ws://127.0.0.1:80/", "ws://127.0.0.1"},
                    OriginCase{"blob:https://example.com/uuid", "https://example.com"},
                    OriginCase{"orvessa://localhost/splash.html", std::nullopt},
                    OriginCase{"file:///tmp/x", std::nullopt}, OriginCase{"about:blank", std::nullopt},
                    OriginCase{"mailto:a@b.c", std::nullopt}, OriginCase{"http://09.1/", std::nullopt},
                    OriginCase{"http://1.2.3.4.5/", std::nullopt}, OriginCase{"http://a%25b.example/", std::nullopt}));

TEST(AllowedOrigins, FrontendFirstThenBackend) {
    auto origins = make_allowed_origins(Ports{5000, 5001});
    EXPECT_EQ(*origins, (AllowedOrigins{"http://127.0.0.1:5000", "http://127.0.0.1:5001"}));
}

TEST(AllowedOrigins, FailedPortChoiceFallsBackToTheDefaults) {
    auto origins = make_allowed_origins(PortChoice(fail("Invalid port \"x\": expected an integer between 1 and 65535.")));
    EXPECT_EQ(*origins, (AllowedOrigins{"http://127.0.0.1:47831", "http://127.0.0.1:47832"}));
}

TEST(AllowedOrigins, PortEightyIsWrittenTheWayOriginsAre) {
    // An origin never carries its scheme's default port, so the list must not either, or nothing would match.
    auto origins = make_allowed_origins(Ports{80, 47832});
    EXPECT_EQ((*origins)[0], "http://127.0.0.1");
    EXPECT_EQ(judge_navigation("http://127.0.0.1/login", *origins), V::allow);
    EXPECT_EQ(judge_navigation("http://127.0.0.1:80/login", *origins), V::allow);
}

TEST(PopupCounter, NumbersAreNeverReused) {
    std::uint64_t first = next_popup_number();
    std::uint64_t second = next_popup_number();
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(popup_label(0), "popup-0");
    EXPECT_EQ(popup_label(12), "popup-12");
}

}  // namespace
}  // namespace orvessa

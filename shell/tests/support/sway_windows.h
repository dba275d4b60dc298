#pragma once
// The compositor's own list of windows under Wayland, as gui/sway_windows.py prints sway's tree: one line a
// window, "ID VISIBLE X Y WIDTH HEIGHT FOCUSED URGENT APP_ID NAME…".
#include <sstream>
#include <string>
#include <vector>

namespace orvessa::test {

struct SwayWindow {
    unsigned long id = 0;
    bool visible = false;
    int x = 0, y = 0, width = 0, height = 0;
    bool focused = false, urgent = false;
    std::string app_id, name;
};

inline std::vector<SwayWindow> parse_sway_windows(const std::string& text) {
    std::vector<SwayWindow> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        SwayWindow w;
        int visible = 0, focused = 0, urgent = 0;
        if (!(fields >> w.id >> visible >> w.x >> w.y >> w.width >> w.height >> focused >> urgent >> w.app_id))
            continue;
        w.visible = visible != 0;
        w.focused = focused != 0;
        w.urgent = urgent != 0;
        std::getline(fields, w.name);
        if (!w.name.empty() && w.name.front() == ' ') w.name.erase(0, 1);
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace orvessa::test

// What the owner check adds to a readiness probe: probe_port (connect, then look the accepting socket up in the
// kernel's socket tables) beside a bare connect to the same listener, each over many rounds in the same run.
// The figures grow with the number of sockets on the machine, which the tables list in full.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

using namespace orvessa;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ROUNDS = 300;

// Takes a copy, so sorting leaves the caller's order alone. With 300 values it returns index 150,
// the upper of the two middle ones; the list must not be empty.
double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Counts raw lines, so each table's heading line is included. A table that cannot be opened adds
// nothing.
std::size_t table_lines() {
    std::size_t n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) ++n;
    }
    return n;
}

}  // namespace

int main() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one, and getsockname below reads it
    // back.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0)
        return 1;
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::uint16_t port = ntohs(address.sin_port);
    std::atomic<bool> done{false};
    // Accepts and closes connections so they do not pile up in the listen queue of 64 over the
    // rounds. The flag is looked at only between two accept calls.
    std::thread acceptor([&] {
        while (!done) {
            int c = accept(listener, nullptr, nullptr);
            if (c >= 0) close(c);
        }
    });

    std::vector<double> bare, probed;
    for (int i = 0; i < ROUNDS; ++i) {
        auto t0 = Clock::now();
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The baseline covers creating, connecting and closing the socket. t1 ends this
        // measurement and starts the next.
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(s);
        auto t1 = Clock::now();
        // The listener belongs to this process, so any other answer means the full lookup did not
        // succeed and the timing would be worthless.
        bool ours = platform::probe_port(port, std::chrono::milliseconds(1000)) == platform::PeerOwner::this_user;
        auto t2 = Clock::now();
        if (!ok || !ours) {
            std::fprintf(stderr, "round %d: connect %d, ours %d\n", i, ok, ours);
            done = true;
            return 2;
        }
        bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        probed.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    // The flag is set before the extra connection, which releases the acceptor from its blocking
    // accept; in the reverse order it could block again and join would hang. The listener closes
    // only after the thread has ended.
    done = true;
    int wake = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof address);
    close(wake);
    acceptor.join();
    close(listener);

    double b = median_us(bare), p = median_us(probed);
    std::printf("socket table lines: %zu\n", table_lines());
    std::printf("bare connect (baseline):   median %8.1f us over %d rounds\n", b, ROUNDS);
    std::printf("probe_port with owner:     median %8.1f us over %d rounds (%.1fx the baseline)\n", p, ROUNDS, p / b);
    // 250 ms is 250000 us, so a median of 500 us prints as 0.200 %.
    std::printf("against the 250 ms probe interval: %.3f %%\n", 100.0 * p / 250000.0);
    return 0;
}

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "log/logger.h"
#include "platform/file.h"
#include "test_support.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The text after "<timestamp> " of every file line.
std::vector<std::string> bodies(const fs::path& file) {
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z ([\s\S]*)$)");
    std::vector<std::string> out;
    for (const auto& line : lines_of(read_file(file))) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, stamp)) << line;
        out.push_back(m[1]);
    }
    return out;
}

TEST(LogTimestamp, FormatsUtcWithTruncatedMilliseconds) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-5'000'000, "1970-01-01T00:00:00.000Z"},
        {1'700'000'000'123'999, "2023-11-14T22:13:20.123Z"},
        {951'782'400'999'999, "2000-02-29T00:00:00.999Z"},
        {253'402'300'799'000'000, "9999-12-31T23:59:59.000Z"},
    };
    for (const auto& [us, text] : cases) EXPECT_EQ(format_log_timestamp(us), text);
}

TEST(Logger, SplitsLinesAndSkipsBlankOnes) {
    TempDir tmp;
    auto logger = Logger::open(tmp.path() / "logs" / "desktop.log", LOG_ROTATE_LIMIT, false);
    ASSERT_TRUE(logger.has_value()) << logger.error();
    Logger& log = **logger;
    log.log("t", "");
    log.log("t", " \t\r\n\n  \n");
    log.log("t", "a\r\nb\n\nc");
    log.log("supervisor", "\t  indented  ");
    log.log("x", "cr\rinside\r");
    log.log("x", "last\n");
    log.log("x", "nbsp\xC2\xA0\n\xE2\x80\x83");  // a line of Unicode spaces only is skipped
    EXPECT_EQ(bodies((*logger)->path()),
              (std::vector<std::string>{"[t] a", "[t] b", "[t] c", "[supervisor] \t  indented  ", "[x] cr\rinside\r",
                                        "[x] last", "[x] nbsp\xC2\xA0"}));
}

TEST(Logger, EchoesToStandardOutputWithoutTimestamp) {
    TempDir tmp;
    // Captured before the log opens: it looks once where standard output goes.
    testing::internal::CaptureStdout();
    auto logger = Logger::open(tmp.path() / "desktop.log");
    ASSERT_TRUE(logger.has_value());
    (*logger)->log("backend", "one\ntwo");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[backend] one\n[backend] two\n");
}

#ifndef _WIN32
// Standard output is only skipped where no one can read it; the log file has every line either way.
TEST(Logger, StandardOutputThatGoesNowhereIsNotWrittenTo) {
    TempDir tmp;
    write_file(tmp.path() / "console.txt", "");
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    struct Case {
        const char* name;
        int fd;  // becomes standard output; -1 closes it
        bool nowhere;
    };
    const Case cases[] = {
        {"the null device", ::open("/dev/null", O_WRONLY | O_CLOEXEC), true},
        {"a file", ::open((tmp.path() / "console.txt").c_str(), O_WRONLY | O_CLOEXEC), false},
        {"a pipe", pipe_ends[1], false},
        {"closed", -1, true},
    };
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    for (const Case& c : cases) {
        if (c.fd >= 0)
            ::dup2(c.fd, STDOUT_FILENO);
        else
            ::close(STDOUT_FILENO);
        const bool nowhere = platform::stdout_goes_nowhere();
        auto logger = Logger::open(tmp.path() / (std::string(c.name) + ".log"));
        if (logger) (*logger)->log("backend", "kept");
        ::dup2(saved, STDOUT_FILENO);
        EXPECT_EQ(nowhere, c.nowhere) << c.name;
        ASSERT_TRUE(logger.has_value()) << c.name;
        EXPECT_EQ(bodies(tmp.path() / (std::string(c.name) + ".log")), std::vector<std::string>{"[backend] kept"})
            << c.name;
        if (c.fd >= 0) ::close(c.fd);
    }
    ::close(saved);
    ::close(pipe_ends[0]);
    EXPECT_EQ(read_file(tmp.path() / "console.txt"), "[backend] kept\n");
}

// A program started with its output closed: the next file it opens (its log) would otherwise become its standard
// output and error, and take whatever a library prints to the console.
TEST(StandardStreams, ClosedOnesGetTheNullDeviceAndTheLogKeepsItsOwnNumber) {
    TempDir tmp;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        platform::fill_closed_standard_streams();
        if (!platform::stdout_goes_nowhere()) ::_exit(2);
        auto logger = Logger::open(tmp.path() / "desktop.log");
        if (!logger) ::_exit(3);
        (*logger)->log("backend", "kept");
        ::_exit(::fcntl(STDERR_FILENO, F_GETFD) == -1 ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(bodies(tmp.path() / "desktop.log"), std::vector<std::string>{"[backend] kept"});
}
#endif

TEST(Logger, OpenFailsWithTheSystemText) {
    TempDir tmp;
    write_file(tmp.path() / "file", "x");
    auto logger = Logger::open(tmp.path() / "file" / "logs" / "desktop.log");
    ASSERT_FALSE(logger.has_value());
    EXPECT_EQ(logger.error(), "Not a directory");
}

TEST(Logger, RotatesAtTheLimitAndNotBelowIt) {
    TempDir tmp;
    fs::path path = tmp.path() / "desktop.log";
    const std::uint64_t limit = 100;
    // At the limit already: rotates on opening, before the first line.
    write_file(path, std::string(limit, 'o'));
    {
        auto logger = Logger::open(path, limit, false);
        ASSERT_TRUE(logger.has_value());
        EXPECT_EQ(read_file(path.string() + ".1"), std::string(limit, 'o'));
        EXPECT_EQ(fs::file_size(path), 0u);
        (*logger)->log("t", "first");
        EXPECT_EQ(bodies(path), std::vector<std::string>{"[t] first"});
    }
    // One byte below: the first line is appended whole, then the file rotates.
    TempDir tmp2;
    path = tmp2.path() / "desktop.log";
    write_file(path, std::string(limit - 1, 'o'));
    auto logger = Logger::open(path, limit, false);
    ASSERT_TRUE(logger.has_value());
    EXPECT_FALSE(fs::exists(path.string() + ".1"));
    (*logger)->log("t", "crossing");
    std::string backup = read_file(path.string() + ".1");
    EXPECT_TRUE(backup.starts_with(std::string(limit - 1, 'o')));
    EXPECT_TRUE(backup.ends_with(" [t] crossing\n"));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_FALSE(fs::exists(path.string() + ".rotating"));
}

TEST(Logger, FourRotationsKeepThreeBackupsAndNoPlaceholder) {
    TempDir tmp;
    fs::path path = tmp.path() / "desktop.log";
    auto logger = Logger::open(path, 10, false);  // every line crosses the limit
    ASSERT_TRUE(logger.has_value());
    for (int i = 1; i <= 4; ++i) (*logger)->log("t", "line" + std::to_string(i));
    EXPECT_EQ(bodies(path.string() + ".1"), std::vector<std::string>{"[t] line4"});
    EXPECT_EQ(bodies(path.string() + ".2"), std::vector<std::string>{"[t] line3"});
    EXPECT_EQ(bodies(path.string() + ".3"), std::vector<std::string>{"[t] line2"});
    EXPECT_FALSE(fs::exists(path.string() + ".4"));
    EXPECT_FALSE(fs::exists(path.string() + ".rotating"));
    EXPECT_EQ(fs::file_size(path), 0u);
}

// The user (or a cleaner) deletes or moves desktop.log while the shell runs, even right at the limit.
TEST(Logger, ALogDeletedOrMovedWhileRunningStartsAgainAndKeepsTheBackups) {
    for (const char* how : {"deleted", "moved"}) {
        SCOPED_TRACE(how);
        TempDir tmp;
        const fs::path path = tmp.path() / "desktop.log";
        const std::uint64_t limit = 200;
        for (const char* n : {"1", "2", "3"}) write_file(path.string() + "." + n, std::string("backup ") + n);
        write_file(path, std::string(limit - 10, 'o'));  // a few bytes below the limit
        auto logger = Logger::open(path, limit, false);
        ASSERT_TRUE(logger.has_value()) << logger.error();
        if (std::string(how) == "deleted")
            fs::remove(path);
        else
            fs::rename(path, tmp.path() / "elsewhere.log");
        for (int i = 1; i <= 3; ++i) (*logger)->log("t", "after " + std::to_string(i));

        EXPECT_EQ(bodies(path), (std::vector<std::string>{"[t] after 1", "[t] after 2", "[t] after 3"}));
        for (const char* n : {"1", "2", "3"})
            EXPECT_EQ(read_file(path.string() + "." + n), std::string("backup ") + n);
        EXPECT_FALSE(fs::exists(path.string() + ".rotating"));
        // And it rotates normally from there on.
        (*logger)->log("t", std::string(limit, 'x'));
        EXPECT_TRUE(read_file(path.string() + ".1").ends_with(std::string(limit, 'x') + "\n"));
        EXPECT_EQ(read_file(path.string() + ".2"), "backup 1");
        EXPECT_FALSE(fs::exists(path.string() + ".rotating"));
    }
}

// The log is deleted or moved at a random moment while several threads write lines that cross rotations (the
// file starts a few hundred bytes below the limit, as when a user cleans logs/ right after a launch). The log looks
// at its file once a second and at every rotation; once it has looked again, every line whose writing began after
// the deletion must be in desktop.log or a backup. The limit leaves room in the live file and the three backups for
// everything written after the deletion, so no such line can be rotated out.
// (Named to share the Wine run's exclusion: Wine 8 does not report a deleted file that is still open.)
TEST(Logger, ALogDeletedOrMovedWhileRunningAtRandomMomentsLosesNoLaterLine) {
    constexpr int TRIALS = 300, THREADS = 4, LINES = 15;
    constexpr std::uint64_t LIMIT = 3000;
    const std::uint32_t seed = test::random_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int trial = 0; trial < TRIALS; ++trial) {
        const bool move = trial % 2 == 1;
        SCOPED_TRACE("trial " + std::to_string(trial) + (move ? " (moved)" : " (deleted)"));
        TempDir tmp;
        const fs::path path = tmp.path() / "desktop.log";
        write_file(path, std::string(LIMIT - 1 - random() % 300, 'o'));
        auto logger = Logger::open(path, LIMIT, false);
        ASSERT_TRUE(logger.has_value()) << logger.error();

        const int delete_after = static_cast<int>(random() % (THREADS * LINES / 2));
        const int spin = static_cast<int>(random() % 2000);
        std::atomic<int> logged{0};
        std::atomic<bool> deleted{false};
        std::mutex after_mutex;
        std::vector<std::string> after;  // lines begun once the deletion had happened
        std::thread deleter([&] {
            while (logged.load() < delete_after) std::this_thread::yield();
            for (int i = 0; i < spin; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
            std::error_code ec;
            // A rotation may have the name away for a moment: wait for it.
            while (!(move ? (fs::rename(path, tmp.path() / "elsewhere.log", ec), !ec) : fs::remove(path, ec)))
                std::this_thread::yield();
            deleted = true;
        });
        std::vector<std::thread> writers;
        for (int t = 0; t < THREADS; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < LINES; ++i) {
                    std::string text = "line " + std::to_string(t) + "-" + std::to_string(i);
                    if (deleted.load()) {
                        std::lock_guard lock(after_mutex);
                        after.push_back("[t] " + text);
                    }
                    (*logger)->log("t", text);
                    ++logged;
                }
            });
        for (auto& w : writers) w.join();
        deleter.join();
        // A line that crosses the limit makes the log look at its file, as the next second would.
        (*logger)->log("t", std::string(LIMIT, 'x'));

        std::set<std::string> found;
        for (const char* suffix : {"", ".1", ".2", ".3"}) {
            // The first file begins with the filler, which has no line end of its own.
            for (const auto& line : lines_of(read_file(path.string() + suffix)))
                if (auto at = line.find(" [t] "); at != std::string::npos) found.insert(line.substr(at + 1));
        }
        for (const auto& line : after) EXPECT_TRUE(found.count(line)) << line;
        if (::testing::Test::HasFailure()) break;
    }
}

// Between two looks (once a second) the log writes on into the file it has; the first line of the next second
// finds it deleted and writes what went there again under the log's name, before itself.
TEST(Logger, ALogDeletedOrMovedWhileRunningGetsTheLinesOfItsLastSecondBack) {
    const auto second_now = [] { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); };
    // The three lines after "before" must share one second with it. A busy machine may take a second from the
    // test now and then: the attempt is made again, and only a machine that stalls every time fails the test.
    constexpr int ATTEMPTS = 20;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        TempDir tmp;
        const fs::path path = tmp.path() / "desktop.log";
        auto logger = Logger::open(path, LOG_ROTATE_LIMIT, false);
        ASSERT_TRUE(logger.has_value()) << logger.error();
        // Starts right after a second begins, so that the lines below share it on any machine but a stalled one.
        const auto begun = second_now();
        while (second_now() == begun) std::this_thread::yield();
        const auto second = second_now();
        (*logger)->log("t", "before");
        fs::remove(path);
        (*logger)->log("t", "after 1");
        (*logger)->log("t", "after 2");
        if (second_now() != second) continue;
        EXPECT_FALSE(fs::exists(path));
        while (second_now() == second) std::this_thread::yield();
        (*logger)->log("t", "next second");
        EXPECT_EQ(bodies(path),
                  (std::vector<std::string>{"[t] before", "[t] after 1", "[t] after 2", "[t] next second"}));
        return;
    }
    FAIL() << "in " << ATTEMPTS << " attempts the machine never wrote three log lines within one second";
}

// A pipe, a device or a folder where the log belongs is refused at once: never a wait, never a write into it.
TEST(Logger, OpeningRefusesWhatIsNotARegularFile) {
    TempDir tmp;
    const fs::path fifo = tmp.path() / "fifo.log";
    const fs::path device = tmp.path() / "device.log";
    if (!test::make_fifo(fifo) || !test::make_device_link(device)) GTEST_SKIP() << "no named pipes or devices here";
    const fs::path folder = tmp.path() / "folder.log";
    fs::create_directory(folder);
    const std::pair<fs::path, std::string> cases[] = {
        {fifo, "Not a regular file"}, {device, "Not a regular file"}, {folder, "Is a directory"}};
    for (const auto& [path, text] : cases) {
        auto logger = Logger::open(path, LOG_ROTATE_LIMIT, false);
        ASSERT_FALSE(logger.has_value()) << path;
        EXPECT_EQ(logger.error(), text) << path;
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_character_file(device));
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(Logger, ReopeningAppendsToTheExistingFile) {
    TempDir tmp;
    fs::path path = tmp.path() / "desktop.log";
    (*Logger::open(path, LOG_ROTATE_LIMIT, false))->log("a", "1");
    (*Logger::open(path, LOG_ROTATE_LIMIT, false))->log("a", "2");
    EXPECT_EQ(bodies(path), (std::vector<std::string>{"[a] 1", "[a] 2"}));
}

TEST(Logger, ManyThreadsNeverTearALine) {
    TempDir tmp;
    fs::path path = tmp.path() / "desktop.log";
    auto logger = Logger::open(path, LOG_ROTATE_LIMIT, false);
    ASSERT_TRUE(logger.has_value());
    constexpr int THREADS = 8, LINES = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i)
                (*logger)->log("thread" + std::to_string(t), std::string(40, static_cast<char>('a' + t)) + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    auto lines = bodies(path);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
    std::set<std::string> seen;
    static const std::regex shape(R"(^\[thread(\d)\] ([a-h])\2{39}(\d+)$)");
    for (const auto& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
        EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1]));
        seen.insert(l);
    }
    EXPECT_EQ(seen.size(), lines.size());
}

bool wait_for(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST(CaptureOutput, CopiesLinesRepairsBytesAndKeepsTheUnterminatedLast) {
    TempDir tmp;
    fs::path path = tmp.path() / "desktop.log";
    auto logger = Logger::open(path, LOG_ROTATE_LIMIT, false);
    ASSERT_TRUE(logger.has_value());
    auto pipe = platform::open_pipe();
    ASSERT_TRUE(pipe.has_value()) << pipe.error();
    capture_output(*logger, "backend", platform::ReadPipe(std::move(pipe->read)));
    // A line longer than the read buffer, a CR LF line, a blank line, invalid UTF-8, and a last line without LF.
    std::string big(20000, 'x');
    std::string data = "first\r\n" + big + "\n\n bad \xff\xc3 bytes\nlast";
    ASSERT_TRUE(platform::write_fully(pipe->write.get(), data));
    pipe->write.reset();
    std::vector<std::string> expected{"[backend] first", "[backend] " + big, "[backend]  bad \xEF\xBF\xBD\xEF\xBF\xBD bytes",
                                      "[backend] last"};
    EXPECT_TRUE(wait_for([&] { return lines_of(read_file(path)).size() >= expected.size(); }));
    EXPECT_EQ(bodies(path), expected);
}

}  // namespace
}  // namespace orvessa

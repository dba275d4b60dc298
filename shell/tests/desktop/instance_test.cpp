// The single-instance guard with real lock files and sockets, in a runtime folder of the test's own.
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "hand_over_inbox.h"
#include "platform/instance.h"
#include "test_support.h"

namespace orvessa {
namespace {

using namespace std::chrono_literals;

std::string unique_identifier() {
    std::random_device rd;
    return "test.orvessa.guard" + std::to_string(rd());
}

// Writes the bytes to the socket as any local program could, then closes.
void send_raw(const std::filesystem::path& socket, const std::string& bytes) {
    GSocketClient* client = g_socket_client_new();
    GSocketAddress* address = g_unix_socket_address_new(socket.c_str());
    GSocketConnection* connection =
        g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
    ASSERT_NE(connection, nullptr);
    if (!bytes.empty())
        g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)), bytes.data(), bytes.size(),
                                  nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
    g_object_unref(address);
    g_object_unref(client);
}

class InstanceGuardTest : public testing::Test {
protected:
    test::TempDir runtime;
    test::TempDir data_home;
    test::ScopedEnv env{"XDG_RUNTIME_DIR", runtime.path().string()};
    test::ScopedEnv data_env{"XDG_DATA_HOME", data_home.path().string()};
    std::string identifier = unique_identifier();

    std::filesystem::path socket_path() {
        for (const auto& entry : std::filesystem::directory_iterator(runtime.path()))
            if (entry.path().extension() == ".sock") return entry.path();
        return {};
    }
};

TEST_F(InstanceGuardTest, OneHolderAtATime) {
    std::optional<platform::InstanceGuard> first;
    {
        auto acquired = platform::InstanceGuard::acquire(identifier);
        ASSERT_TRUE(acquired.has_value()) << acquired.error();
        first.emplace(std::move(*acquired));
    }
    EXPECT_TRUE(first->primary());
    auto second = platform::InstanceGuard::acquire(identifier);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->primary());
    // Another identifier is another application.
    auto other = platform::InstanceGuard::acquire(identifier + ".other");
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->primary());
    // The lock goes with its holder.
    first.reset();
    auto third = platform::InstanceGuard::acquire(identifier);
    ASSERT_TRUE(third.has_value());
    EXPECT_TRUE(third->primary());

    bool lock_named_by_identifier_and_user = false;
    for (const auto& entry : std::filesystem::directory_iterator(runtime.path())) {
        std::string name = entry.path().filename().string();
        if (name.rfind(identifier + "-", 0) == 0 && name.ends_with(".lock")) lock_named_by_identifier_and_user = true;
    }
    EXPECT_TRUE(lock_named_by_identifier_and_user);
}

TEST_F(InstanceGuardTest, HandOverCarriesArgumentsAndFolder) {
    auto running = platform::InstanceGuard::acquire(identifier);
    ASSERT_TRUE(running && running->primary());
    test::HandOverInbox inbox;
    ASSERT_TRUE(running->listen([&](platform::HandOver m) { inbox.put(std::move(m)); }).has_value());
    auto perms = std::filesystem::status(socket_path()).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);

    auto second = platform::InstanceGuard::acquire(identifier);
    ASSERT_TRUE(second && !second->primary());
    std::vector<std::string> arguments = {"orvessa-desktop", "--seed", "\xff\xfe", "", "mit Leerzeichen ü"};
    auto sent = second->hand_over(arguments, {"launch_TIME7", "token-7"});
    ASSERT_TRUE(sent.has_value()) << sent.error();
    ASSERT_TRUE(inbox.wait_for_count(1));
    auto message = inbox.messages()[0];
    EXPECT_EQ(message.activation.startup_id, "launch_TIME7");
    EXPECT_EQ(message.activation.token, "token-7");
    EXPECT_EQ(message.arguments, (std::vector<std::string>{"orvessa-desktop", "--seed", "\xEF\xBF\xBD\xEF\xBF\xBD",
                                                           "", "mit Leerzeichen ü"}));
    EXPECT_EQ(message.working_directory, std::filesystem::current_path().string());
}

TEST_F(InstanceGuardTest, AnythingElseOnTheSocketIsDroppedAndTheListenerGoesOn) {
    auto running = platform::InstanceGuard::acquire(identifier);
    ASSERT_TRUE(running && running->primary());
    test::HandOverInbox inbox;
    ASSERT_TRUE(running->listen([&](platform::HandOver m) { inbox.put(std::move(m)); }).has_value());
    std::string magic = "ORVESSA-HANDOVER 1\n";
    for (const std::string& junk :
         {std::string(), std::string("hello"), magic, magic + "no terminator", std::string("\0\0\0", 3),
          std::string("ORVESSA-HANDOVER 2\n/\0", 21), std::string(2 << 20, 'x'), magic + std::string(2 << 20, '\0'),
          std::string("\xff\xfe\x00\x01garbage", 12)})
        send_raw(socket_path(), junk);

    auto second = platform::InstanceGuard::acquire(identifier);
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(second->hand_over({"orvessa-desktop"}).has_value());
    ASSERT_TRUE(inbox.wait_for_count(1));
    std::this_thread::sleep_for(200ms);
    auto messages = inbox.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].arguments, std::vector<std::string>{"orvessa-desktop"});
}

TEST_F(InstanceGuardTest, WithoutRunningInstanceTheHandOverGivesUp) {
    auto holder = platform::InstanceGuard::acquire(identifier);  // holds the lock but never listens
    ASSERT_TRUE(holder && holder->primary());
    auto second = platform::InstanceGuard::acquire(identifier);
    ASSERT_TRUE(second && !second->primary());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(second->hand_over({"orvessa-desktop"}).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // bounded, not a speed target
}

// Without a usable runtime folder (ssh, su) the guard lives in <user data>/<identifier>/run, which only the user
// can write. The old place, /tmp/<identifier>-<uid>.lock, made there first by another account, blocks nothing.
TEST_F(InstanceGuardTest, WithoutARuntimeFolderTheGuardLivesInAFolderOnlyTheUserCanWrite) {
    const std::filesystem::path old_place = "/tmp/" + identifier + "-" + std::to_string(getuid()) + ".lock";
    if (getuid() == 0) {
        // Another real account makes the old file first, as it could on any machine.
        ASSERT_EQ(std::system(("runuser -u nobody -- touch '" + old_place.string() +
                               "'").c_str()), 0);
        ASSERT_NE(std::filesystem::status(old_place).type(), std::filesystem::file_type::not_found);
    }
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("relative/run")}) {
        test::ScopedEnv unusable("XDG_RUNTIME_DIR", value);
        // A folder that an earlier run left open to others is narrowed before it is used.
        const std::filesystem::path folder = data_home.path() / identifier / "run";
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::all, std::filesystem::perm_options::replace);
        {
            auto guard = platform::InstanceGuard::acquire(identifier);
            ASSERT_TRUE(guard) << guard.error();
            EXPECT_TRUE(guard->primary());
            EXPECT_TRUE(std::filesystem::exists(folder / "guard.lock"));
            EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
            auto second = platform::InstanceGuard::acquire(identifier);
            ASSERT_TRUE(second && !second->primary());
        }
    }
    std::error_code ec;
    std::filesystem::remove(old_place, ec);
}

// A folder in the user's data that another account owns is not the user's to trust: without a runtime folder
// there is then nowhere to hold the guard, and the start says so rather than use it.
TEST_F(InstanceGuardTest, AGuardFolderOfAnotherAccountIsNotUsed) {
    if (getuid() != 0) GTEST_SKIP() << "needs a folder of another account: root only";
    const std::filesystem::path folder = data_home.path() / identifier / "run";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    test::ScopedEnv unusable("XDG_RUNTIME_DIR", std::nullopt);
    auto guard = platform::InstanceGuard::acquire(identifier);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error(), "The folder " + folder.string() + " is not private to this user.");
    EXPECT_FALSE(std::filesystem::exists(folder / "guard.lock"));
}

// Launches from a session with a runtime folder and from one without (ssh, su) meet: whichever runs, the other
// hands over to it.
TEST_F(InstanceGuardTest, HandOverBetweenALaunchWithAndOneWithoutARuntimeFolder) {
    struct Case {
        const char* name;
        bool running_has_runtime;
    };
    for (const Case& c : {Case{"running with, second without", true}, Case{"running without, second with", false}}) {
        SCOPED_TRACE(c.name);
        std::string id = unique_identifier();
        std::optional<platform::InstanceGuard> running;
        test::HandOverInbox inbox;
        {
            std::optional<test::ScopedEnv> without;
            if (!c.running_has_runtime) without.emplace("XDG_RUNTIME_DIR", std::nullopt);
            auto acquired = platform::InstanceGuard::acquire(id);
            ASSERT_TRUE(acquired && acquired->primary());
            running.emplace(std::move(*acquired));
            ASSERT_TRUE(running->listen([&](platform::HandOver m) { inbox.put(std::move(m)); }).has_value());
        }
        {
            std::optional<test::ScopedEnv> without;
            if (c.running_has_runtime) without.emplace("XDG_RUNTIME_DIR", std::nullopt);
            auto second = platform::InstanceGuard::acquire(id);
            ASSERT_TRUE(second);
            ASSERT_FALSE(second->primary());
            auto sent = second->hand_over({"orvessa-desktop", c.name});
            ASSERT_TRUE(sent.has_value()) << sent.error();
        }
        ASSERT_TRUE(inbox.wait_for_count(1));
        EXPECT_EQ(inbox.messages()[0].arguments, (std::vector<std::string>{"orvessa-desktop", c.name}));
    }
}

// User folders deeper than a socket address can name (108 bytes): the hand-over still reaches the running launch,
// with and without a runtime folder.
TEST_F(InstanceGuardTest, HandOverWorksFromUserFoldersPastTheSocketAddressLimit) {
    const std::string deep = std::string(60, 'd') + "/" + std::string(60, 'e') + "/d\u00e9j\u00e0 $HOME \"x\"";
    const std::filesystem::path long_runtime = runtime.path() / deep;
    std::filesystem::create_directories(long_runtime);
    std::filesystem::permissions(long_runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    test::ScopedEnv long_data("XDG_DATA_HOME", (data_home.path() / deep).string());
    for (std::optional<std::string> runtime_folder : {std::optional<std::string>(), std::optional(long_runtime.string())}) {
        SCOPED_TRACE(runtime_folder ? "with a runtime folder" : "without a runtime folder");
        test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime_folder);
        std::string id = unique_identifier();
        auto running = platform::InstanceGuard::acquire(id);
        ASSERT_TRUE(running && running->primary()) << (running ? "" : running.error());
        test::HandOverInbox inbox;
        auto listening = running->listen([&](platform::HandOver m) { inbox.put(std::move(m)); });
        ASSERT_TRUE(listening.has_value()) << listening.error();
        auto second = platform::InstanceGuard::acquire(id);
        ASSERT_TRUE(second && !second->primary());
        auto sent = second->hand_over({"orvessa-desktop", "deep"});
        ASSERT_TRUE(sent.has_value()) << sent.error();
        ASSERT_TRUE(inbox.wait_for_count(1));
        EXPECT_EQ(inbox.messages()[0].arguments, (std::vector<std::string>{"orvessa-desktop", "deep"}));
        const std::filesystem::path socket = data_home.path() / deep / id / "run" / "guard.sock";
        EXPECT_TRUE(std::filesystem::is_socket(socket)) << socket;
        EXPECT_EQ(std::filesystem::status(socket).permissions() & std::filesystem::perms::mask,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

// flock locks belong to an open file, so two acquisitions in one process meet as two processes would.
TEST(FolderLock, OneHolderAtATimeAndFreeAgainOnceDropped) {
    test::TempDir data;
    const auto file = data.path() / "instance.lock";
    {
        auto first = platform::FolderLock::acquire(file);
        ASSERT_TRUE(first) << first.error();
        EXPECT_TRUE(first->held());
        auto second = platform::FolderLock::acquire(file);
        ASSERT_TRUE(second) << second.error();
        EXPECT_FALSE(second->held());
    }
    auto again = platform::FolderLock::acquire(file);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->held());
}

TEST(FolderLock, AFileThatCannotBeMadeIsAnError) {
    test::TempDir data;
    auto missing = platform::FolderLock::acquire(data.path() / "no-such-folder" / "instance.lock");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("no-such-folder"), std::string::npos) << missing.error();
    std::filesystem::create_directories(data.path() / "taken.lock");
    EXPECT_FALSE(platform::FolderLock::acquire(data.path() / "taken.lock"));
}

TEST(HandOverMessage, ReadsOnlyWellFormedMessages) {
    platform::HandOver original{{"orvessa-desktop", "--seed", "a b"}, "/home/user"};
    platform::HandOver read;
    ASSERT_TRUE(platform::decode_hand_over(platform::encode_hand_over(original), read));
    EXPECT_EQ(read.arguments, original.arguments);
    EXPECT_EQ(read.working_directory, original.working_directory);

    std::string good = platform::encode_hand_over(original);
    for (const std::string& bad : {std::string(), good.substr(0, good.size() - 1), good.substr(1),
                                   std::string("ORVESSA-HANDOVER 1\n"), "x" + good})
        EXPECT_FALSE(platform::decode_hand_over(bad, read)) << bad;
}

// Version 2 carries the launch's activation; version 1, what earlier builds send, is still read, without one.
TEST(HandOverMessage, ReadsBothVersions) {
    platform::HandOver original{{"orvessa-desktop", "--seed"}, "/home/user", {"launch_TIME42", "token-1"}};
    platform::HandOver read;
    ASSERT_TRUE(platform::decode_hand_over(platform::encode_hand_over(original), read));
    EXPECT_EQ(read.arguments, original.arguments);
    EXPECT_EQ(read.working_directory, "/home/user");
    EXPECT_EQ(read.activation.startup_id, "launch_TIME42");
    EXPECT_EQ(read.activation.token, "token-1");

    struct Case {
        const char* name;
        std::string bytes;
        bool reads;
        std::vector<std::string> arguments;
        std::string startup_id, token;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"version 1", "ORVESSA-HANDOVER 1\n/home\0a\0b\0"s, true, {"a", "b"}, "", ""},
        {"version 1, no arguments", "ORVESSA-HANDOVER 1\n/home\0"s, true, {}, "", ""},
        {"version 2, no activation", "ORVESSA-HANDOVER 2\n/home\0\0\0a\0"s, true, {"a"}, "", ""},
        {"version 2, a token only", "ORVESSA-HANDOVER 2\n/home\0\0tok\0"s, true, {}, "", "tok"},
        {"version 2 without its activation fields", "ORVESSA-HANDOVER 2\n/home\0a\0"s, false, {}, "", ""},
        {"an unknown version", "ORVESSA-HANDOVER 3\n/home\0\0\0"s, false, {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::HandOver message;
        ASSERT_EQ(platform::decode_hand_over(c.bytes, message), c.reads);
        if (!c.reads) continue;
        EXPECT_EQ(message.working_directory, "/home");
        EXPECT_EQ(message.arguments, c.arguments);
        EXPECT_EQ(message.activation.startup_id, c.startup_id);
        EXPECT_EQ(message.activation.token, c.token);
    }
}

// A launch with nothing to hand on but its folder and arguments writes what earlier builds wrote and read, byte
// for byte, so that a running instance of one takes it (the second launch falls back to it when the running
// instance did not answer a message with an activation).
TEST(HandOverMessage, WithoutAnActivationItIsWhatEarlierBuildsRead) {
    using namespace std::string_literals;
    platform::HandOver plain{{"orvessa-desktop", "a b"}, "/home/user"};
    EXPECT_EQ(platform::encode_hand_over(plain), "ORVESSA-HANDOVER 1\n/home/user\0orvessa-desktop\0a b\0"s);
    platform::HandOver with_token{{"orvessa-desktop"}, "/home/user", {"", "token-1"}};
    EXPECT_TRUE(platform::encode_hand_over(with_token).starts_with("ORVESSA-HANDOVER 2\n"));
}

// A restart into a new program image, with this test program as both images. The new image runs this before any
// test: it takes what was handed over, tries both locks, prints "<guard> <folder lock> <variable left>" and holds
// them until its standard input closes.
const int AFTER_EXEC = [] {
    if (std::getenv("ORVESSA_TEST_AFTER_EXEC") == nullptr) return 0;
    platform::take_handed_locks();
    auto guard = platform::InstanceGuard::acquire(std::getenv("ORVESSA_TEST_GUARD_ID"));
    auto folder = platform::FolderLock::acquire(std::getenv("ORVESSA_TEST_FOLDER_LOCK"));
    std::string line = std::to_string(guard && guard->primary()) + " " + std::to_string(folder && folder->held()) +
                       " " + std::to_string(std::getenv(platform::HANDED_LOCKS_VARIABLE) != nullptr) + "\n";
    if (write(1, line.data(), line.size()) < 0) _exit(3);
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    _exit(0);
}();

class HandedLocksTest : public InstanceGuardTest {
protected:
    test::TempDir data;
    std::filesystem::path folder_lock = data.path() / "instance.lock";

    struct Child {
        pid_t pid = -1;
        int to_child = -1;    // its standard input: closing it lets the new image end
        int from_child = -1;  // its standard output
    };
    // Forks a process that runs `before` and then replaces its image with this test program.
    Child spawn(const std::function<void()>& before) {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        Child child;
        child.pid = fork();
        if (child.pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            setenv("ORVESSA_TEST_AFTER_EXEC", "1", 1);
            setenv("ORVESSA_TEST_GUARD_ID", identifier.c_str(), 1);
            setenv("ORVESSA_TEST_FOLDER_LOCK", folder_lock.c_str(), 1);
            before();
            _exit(4);
        }
        close(in[0]);
        close(out[1]);
        child.to_child = in[1];
        child.from_child = out[0];
        return child;
    }
    static std::string read_line(int fd) {
        std::string line;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    static int finish(Child& child) {
        close(child.to_child);
        close(child.from_child);
        int status = 0;
        waitpid(child.pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// The locks pass to the new image without a moment in which another launch could take them: a competitor that
// tries all along never gets either, and the new image holds both.
TEST_F(HandedLocksTest, BothLocksPassToTheNewImageWithoutAGap) {
    auto child = spawn([&] {
        auto guard = platform::InstanceGuard::acquire(identifier);
        auto folder = platform::FolderLock::acquire(folder_lock);
        if (!guard || !guard->primary() || !folder || !folder->held()) _exit(5);
        if (write(1, "held\n", 5) != 5) _exit(6);
        (void)platform::replace_process_image("/proc/self/exe", {}, &*guard, &*folder);
        _exit(7);
    });
    ASSERT_EQ(read_line(child.from_child), "held");
    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    std::thread competitor([&] {
        while (!done) {
            auto guard = platform::InstanceGuard::acquire(identifier);
            auto folder = platform::FolderLock::acquire(folder_lock);
            if ((guard && guard->primary()) || (folder && folder->held())) ++taken;
        }
    });
    const std::string after = read_line(child.from_child);
    done = true;
    competitor.join();
    EXPECT_EQ(after, "1 1 0");  // both adopted, and the variable is gone from the new image's environment
    EXPECT_EQ(taken.load(), 0);
    EXPECT_EQ(finish(child), 0);
    // They end with the process, as any lock does.
    auto folder = platform::FolderLock::acquire(folder_lock);
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(folder->held());
}

// A descriptor named in the variable counts only when it is open on the very lock file: one open on a file of the
// same name elsewhere, locked by whoever set the variable, takes nothing from the holder.
TEST_F(HandedLocksTest, ADescriptorOnAnotherFileIsNotTakenForTheLock) {
    auto holder = platform::FolderLock::acquire(folder_lock);
    ASSERT_TRUE(holder && holder->held());
    auto guard = platform::InstanceGuard::acquire(identifier);
    ASSERT_TRUE(guard && guard->primary());
    test::TempDir elsewhere;
    const std::filesystem::path decoy = elsewhere.path() / "instance.lock";
    auto child = spawn([&] {
        int fd = open(decoy.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(5);
        std::string handed = std::to_string(fd) + ",1,x," + std::to_string(fd);
        setenv(platform::HANDED_LOCKS_VARIABLE, handed.c_str(), 1);
        const char* argv[] = {"/proc/self/exe", nullptr};
        execve("/proc/self/exe", const_cast<char**>(argv), environ);
        _exit(6);
    });
    EXPECT_EQ(read_line(child.from_child), "0 0 0");
    EXPECT_EQ(finish(child), 0);
    EXPECT_TRUE(holder->held());
}

}  // namespace
}  // namespace orvessa

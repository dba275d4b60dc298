#pragma once
// One running instance per user and identifier: a lock file held for the life of the process, and a local
// socket beside it on which a second launch hands its arguments and working folder to the running instance.
// And one running instance per data folder, whatever the environment of each launch.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/activation.h"
#include "platform/expected.h"

namespace orvessa::platform {

struct HandOver {
    std::vector<std::string> arguments;  // as handed over (UTF-8, invalid sequences replaced)
    std::string working_directory;
    Activation activation;  // the second launch's own, for the running instance to present its window with
};

class InstanceGuard {
public:
    // Takes the lock for the identifier, or finds that another process of this user holds it. The lock lives in
    // the user's runtime folder when the session has one, and always also in a folder of the user's data that
    // only the user can write (never in a shared folder, where another account could take it first): launches
    // with and without a runtime folder meet there. An error when no folder can hold it.
    static Expected<InstanceGuard> acquire(const std::string& identifier);

    InstanceGuard(InstanceGuard&&) noexcept;
    InstanceGuard& operator=(InstanceGuard&&) noexcept;
    ~InstanceGuard();

    bool primary() const;

    // In a second launch: delivers the arguments, the working folder and the launch's activation to the running
    // instance. Waits a few seconds at most, for an instance that is still opening its socket.
    Status hand_over(const std::vector<std::string>& arguments, const Activation& activation = {}) const;

    // In the running instance: accepts hand-overs from processes of the same user on a background thread and
    // calls the handler there, once per well-formed message. Anything else on the socket is dropped.
    Status listen(std::function<void(HandOver)> handler);

    struct State;
    const State* state() const { return state_.get(); }

private:
    explicit InstanceGuard(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A lock on a file inside a data folder, held until the object (normally the process) ends. The guard above
// is per login session: two launches with different runtime folders (two sessions, `sudo -u`, a terminal of
// another session) each find their own. This one is where the data is, so they meet here.
class FolderLock {
public:
    // Creates the file if needed and takes its lock, or finds that another process holds it. An error when
    // the file cannot be made or locked.
    static Expected<FolderLock> acquire(const std::filesystem::path& file);

    FolderLock(FolderLock&&) noexcept;
    FolderLock& operator=(FolderLock&&) noexcept;
    ~FolderLock();

    // False: another process holds the lock.
    bool held() const;

    struct State;
    const State* state() const { return state_.get(); }

private:
    explicit FolderLock(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A restart into a new version of the program keeps both locks without a moment in which another launch could
// take them: the process image is replaced in place and the lock descriptors stay open across it, named in the
// environment variable HANDED_LOCKS_VARIABLE. The new image adopts a named descriptor only when it is open on
// the very lock file it is about to take, belongs to this user and holds that file's lock.
inline constexpr const char* HANDED_LOCKS_VARIABLE = "DESKTOP_HANDED_LOCKS";

// At entry, while the process has one thread: takes the descriptors a previous image of this process handed
// over and removes the variable, so that no child sees it. Later acquire() calls adopt them.
void take_handed_locks();

// Replaces the process image with `program` (arguments after the program's name), handing over the locks given
// (either may be null). Every other descriptor closes. Returns only when the program could not be started,
// with the reason; the locks are then still held.
Status replace_process_image(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             const InstanceGuard* guard, const FolderLock* folder_lock);

// The hand-over message and its reading, shared by both sides; a message that does not read gives nothing.
std::string encode_hand_over(const HandOver& message);
bool decode_hand_over(const std::string& bytes, HandOver& out);

}  // namespace orvessa::platform

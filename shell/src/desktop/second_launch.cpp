#include "desktop/second_launch.h"

#include "platform/activation.h"
#include "platform/webview.h"

namespace orvessa {

Expected<platform::InstanceGuard> take_instance_or_hand_over(const std::string& identifier,
                                                             const std::vector<std::string>& arguments,
                                                             const platform::Activation& activation) {
    auto guard = platform::InstanceGuard::acquire(identifier);
    if (guard && !guard->primary()) {
        // A running instance of an earlier build reads no activation and gives no answer to a message that
        // carries one: it still gets the launch, without it.
        if (guard->hand_over(arguments, activation) || guard->hand_over(arguments, platform::Activation{})) {
            // The running instance presents its window with this launch's activation; the launcher's busy
            // feedback for this process ends here, not at its time-out.
            platform::end_startup_sequence(activation);
            platform::end_process(0);
        }
        // The running instance may have ended in the meantime; then this launch is the one that runs.
        guard = platform::InstanceGuard::acquire(identifier);
        if (guard && !guard->primary()) platform::end_process(0);
    }
    return guard;
}

}  // namespace orvessa

#pragma once
// The single-instance rule at entry: a second launch hands its arguments to the running instance and ends.
#include <string>
#include <vector>

#include "platform/expected.h"
#include "platform/instance.h"

namespace orvessa {

// Takes the single-instance guard for the identifier. When another instance of this user already runs, hands
// the arguments, working folder and the launch's activation over to it, ends the launch's startup sequence and
// ends this process with code 0, before any web engine is touched. Returns only in the instance that is to run,
// or with the reason the guard was not taken.
Expected<platform::InstanceGuard> take_instance_or_hand_over(const std::string& identifier,
                                                             const std::vector<std::string>& arguments,
                                                             const platform::Activation& activation = {});

}  // namespace orvessa

#pragma once
// What tells two builds of the running program apart when their version is the same.
#include <optional>
#include <string>

namespace orvessa::platform {

// The linker's identity of the running program's own image, in lowercase hexadecimal: on Linux the GNU build-id
// note (a digest of the linked output, so two different builds differ and a rebuild of the same sources to the
// same bytes does not), on Windows the CodeView record's signature, else the link time of the image. Read from
// memory, so an update that renames another file over the program does not change it. Nothing when the image
// carries none.
std::optional<std::string> program_build_id();

}  // namespace orvessa::platform

// The program's version text ("0.1.7"): the project's version in the top CMakeLists.txt,
// written into a generated source at configure time. Every part that names the version
// (the export's read-me, the AI-client server, the update status, the feedback) takes it
// from here.
#pragma once

#include <string_view>

namespace mirvel {

std::string_view program_version();

}  // namespace mirvel

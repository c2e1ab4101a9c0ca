// The program's version text ("0.1.7") and the key its updates are signed with, written
// into a generated source at configure time (MIRVEL_VERSION, MIRVEL_UPDATE_PUBKEY). Every
// part that names the version (the export's read-me, the AI-client server, the update
// status, the feedback) takes it from here. The source is a library of its own, so that a
// program linked with another copy of it (the update tests' versions N and N+1) differs
// from the others only there.
#pragma once

#include <string_view>

namespace mirvel {

std::string_view program_version();

// Base64 of the minisign public-key file that updates are checked against. Nothing at run
// time replaces it.
std::string_view update_public_key();

}  // namespace mirvel

// The two text dictionaries as compiled into the program: exactly the bytes of
// ui/i18n/en.json and ui/i18n/el.json, generated from those files at build time.
#pragma once

#include <string_view>

namespace mirvel::compiled_dictionary {

std::string_view english();
std::string_view greek();

}  // namespace mirvel::compiled_dictionary

# Writes a C++ source that holds the bytes of the two dictionary files unchanged.
# Run as a script: cmake -DENGLISH=<en.json> -DGREEK=<el.json> -DOUTPUT=<file.cpp> -P <this>
function(byte_array path out_body out_size)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # Sixteen bytes a line keeps the generated file readable in a diff or a debugger.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " body "${body}")
  set(${out_body} "${body}" PARENT_SCOPE)
  set(${out_size} "${size}" PARENT_SCOPE)
endfunction()

byte_array("${ENGLISH}" english_body english_size)
byte_array("${GREEK}" greek_body greek_size)

set(source "// Generated at build time from ui/i18n/en.json and ui/i18n/el.json. Do not edit.
#include \"core/shared/dictionary_bytes.h\"

namespace mirvel::compiled_dictionary {

namespace {

// A trailing zero keeps each array non-empty; it is not part of the text.
constexpr unsigned char kEnglish[] = {
    ${english_body}0x00};
constexpr unsigned char kGreek[] = {
    ${greek_body}0x00};

}  // namespace

std::string_view english() {
  return {reinterpret_cast<const char*>(kEnglish), ${english_size}};
}

std::string_view greek() {
  return {reinterpret_cast<const char*>(kGreek), ${greek_size}};
}

}  // namespace mirvel::compiled_dictionary
")

# Rewrite only on change, so that an unchanged dictionary does not rebuild anything.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL source)
  file(WRITE "${OUTPUT}" "${source}")
endif()

# Writes OUTPUT, a C++ file holding each of INPUTS (a list of NAME.mustache files) as
# `extern const std::string_view NAME_template`, so the program needs no template files.
set(delimiter "tmpl")
set(code "// Generated from the templates folder at build time.\n#include \"web/page_templates.hpp\"\n")
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME_WE)
  file(READ "${input}" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${input} holds the raw-literal end \")${delimiter}\"\"")
  endif()
  string(APPEND code "\nextern const std::string_view ${name}_template = R\"${delimiter}(${text})${delimiter}\";\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${code}")
# Leaves the file untouched when nothing changed, so nothing recompiles.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

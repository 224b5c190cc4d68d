# Writes OUTPUT, a C++ source that holds the console's files as NUL-terminated arrays, so that
# the program serves them with nothing installed beside it.
# Usage: cmake -DSOURCE_DIR=console -DOUTPUT=console_page.cpp -P embed_page.cmake
set(text "// Made from ${SOURCE_DIR} by embed_page.cmake at build time.\n")
string(APPEND text "#include \"console_page.h\"\n\nnamespace qov_sim {\n")
foreach(pair "index.html;CONSOLE_PAGE_HTML" "app.js;CONSOLE_PAGE_JS" "style.css;CONSOLE_PAGE_CSS")
  list(GET pair 0 file)
  list(GET pair 1 name)
  file(READ "${SOURCE_DIR}/${file}" bytes HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
  string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND text "\nconst char ${name}[] = {\n    ${bytes}'\\0'};\n")
endforeach()
string(APPEND text "\n}  // namespace qov_sim\n")
file(WRITE "${OUTPUT}.new" "${text}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")

# Writes the monitor's page into a C++ source, so that the converter serves
# it from its own memory and never reads a file: cmake -DPAGE=... -DOUT=... -P
# The file is written only when its text changes, so that running CMake
# again rebuilds nothing.
file(READ "${PAGE}" content)
file(WRITE "${OUT}.new" "// Made by CMake from src/monitor/monitor_page.html: do not edit.\n#include \"monitor/monitor_parts.h\"\n\nconst char monitor_page_html[] = R\"iqconv_page(${content})iqconv_page\";\nconst size_t monitor_page_bytes = sizeof monitor_page_html - 1;\n")
configure_file("${OUT}.new" "${OUT}" COPYONLY)
file(REMOVE "${OUT}.new")

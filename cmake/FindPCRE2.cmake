# PCRE2's 8-bit library: PCRE2::8BIT, the name PCRE2's own CMake package uses (Debian
# ships none, and CMake has no module for it).
include(${CMAKE_CURRENT_LIST_DIR}/NorvoFindLibrary.cmake)
norvo_find_library(PCRE2 libpcre2-8 pcre2.h pcre2-8 PCRE2::8BIT)

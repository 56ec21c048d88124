# libsystemd, for its D-Bus client (sd-bus): Systemd::Systemd (it ships no CMake package,
# and CMake has no module for it).
include(${CMAKE_CURRENT_LIST_DIR}/NorvoFindLibrary.cmake)
norvo_find_library(Systemd libsystemd systemd/sd-bus.h systemd Systemd::Systemd)

# libuuid of util-linux: UUID::UUID (it ships no CMake package, and CMake has no module
# for it).
include(${CMAKE_CURRENT_LIST_DIR}/NorvoFindLibrary.cmake)
norvo_find_library(UUID uuid uuid/uuid.h uuid UUID::UUID)

// The shared folder of an app group, where programs of one vendor (the monitor and its
// desktop widget) exchange files. Here it is a folder named after the group identifier
// in the user's data folder ($XDG_DATA_HOME, else ~/.local/share); KSTNORVO_APP_GROUP_DIR,
// when set and not empty, names the container folder itself.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace norvo::AppGroupContainer {

// The container folder of `identifier`; creates nothing. None when the identifier cannot
// name a folder (empty, ".", "..", or holding "/" or a NUL) or no user folder is known.
std::optional<std::filesystem::path> folder(std::string_view identifier);

}  // namespace norvo::AppGroupContainer

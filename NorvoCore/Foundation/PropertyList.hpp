// A small reader of property lists, the settings files that app bundles carry
// ("Info.plist"), in their XML and binary ("bplist00") forms. Values come back as JSON:
// dictionaries as objects, arrays, texts, integers, reals and Booleans; dates as ISO 8601
// text; data blocks as null (nothing here reads them).
#pragma once
#include "NorvoCore/Foundation/Json.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace norvo::PropertyList {

// The value of a property list in either form; nothing when the bytes are neither, or
// are malformed. The XML form is read without network access and without expanding
// entities.
std::optional<Json> parse(std::string_view bytes);

// The top-level dictionary of the property-list file; nothing when the file cannot be
// read or parsed, or holds something other than a dictionary.
std::optional<Json> dictionary(const std::filesystem::path& file);

}  // namespace norvo::PropertyList

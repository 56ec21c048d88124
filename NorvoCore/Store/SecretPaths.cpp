/*
 * Splits the lower-cased path into components and tests it from the broadest rule to the
 * narrowest: credential folders, runs of folders, names and prefixes on any component, then the
 * extension of the last one. The first hit answers true, so the order changes only the cost, not
 * the answer.
 */
#include "NorvoCore/Store/SecretPaths.hpp"

#include "NorvoCore/Foundation/Text.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace norvo::SecretPaths {
namespace {

template <class List>
bool isListed(const List& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool isEnvironmentFile(std::string_view component) {
    // The dot after ".env" is required: ".env.local" matches, ".environment" does not, and
    // ".envrc" is caught by fileNames instead.
    return component == ".env" || component.starts_with(".env.");
}

}  // namespace

bool isSecret(std::string_view path) {
    const std::string lowered = lowercased(path);
    const auto components = splitDroppingEmpty(lowered, '/');

    for (const auto component : components)
        if (isListed(folderNames, component)) return true;
    for (const auto& run : folderRuns) {
        if (run.size() > components.size()) continue;
        if (std::search(components.begin(), components.end(), run.begin(), run.end()) != components.end())
            return true;
    }
    if (components.empty()) return false;

    for (const auto component : components) {
        if (isEnvironmentFile(component) || isListed(fileNames, component)) return true;
        for (const auto prefix : keyPrefixes)
            if (component.starts_with(prefix)) return true;
    }

    const std::string_view last = components.back();
    const auto dot = last.rfind('.');
    // A name whose only dot leads it has no extension: ".pem" passes, "site.pem" does not.
    if (dot == std::string_view::npos || dot == 0) return false;
    return isListed(extensions, last.substr(dot + 1));
}

}  // namespace norvo::SecretPaths

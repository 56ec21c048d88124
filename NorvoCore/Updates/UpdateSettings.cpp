/*
 * Turns the addresses chosen at build time into one shared settings object. Each macro falls back
 * to a default only when the build has not defined it, and its value must be a string literal with
 * its quotes.
 */
#include "NorvoCore/Updates/UpdateSettings.hpp"

// The build passes the cache variables' values; these stand in for a build without them.
#ifndef NORVO_MAKER_HOST
#define NORVO_MAKER_HOST "updates.kestu.example"
#endif
#ifndef NORVO_KESTU_PAGE
#define NORVO_KESTU_PAGE "https://velsar.kestu.example/"
#endif
#ifndef NORVO_APPSTORE_LOOKUP
#define NORVO_APPSTORE_LOOKUP "https://itunes.apple.com"
#endif
#ifndef NORVO_APPSTORE_WEB
#define NORVO_APPSTORE_WEB "https://apps.apple.com"
#endif
#ifndef NORVO_APPSTORE_CONNECT_API
#define NORVO_APPSTORE_CONNECT_API "https://api.appstoreconnect.apple.com"
#endif
#ifndef NORVO_TESTFLIGHT_HOST
#define NORVO_TESTFLIGHT_HOST "beta.itunes.apple.com"
#endif

namespace norvo {

// The object is built on the first call and shared afterwards, so the returned reference stays
// valid for later callers.
const UpdateSettings& UpdateSettings::build() {
    static const UpdateSettings settings{
        .makerHost = NORVO_MAKER_HOST,
        .kestuPage = NORVO_KESTU_PAGE,
        .appStoreLookup = NORVO_APPSTORE_LOOKUP,
        .appStoreWeb = NORVO_APPSTORE_WEB,
        .appStoreConnectAPI = NORVO_APPSTORE_CONNECT_API,
        .testFlightHost = NORVO_TESTFLIGHT_HOST,
    };
    return settings;
}

}  // namespace norvo

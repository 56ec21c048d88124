// The web addresses that update checks and the test-build client reach. They are settings
// of the build (CMake cache variables), so that a packager names the maker's own host and
// tests point every operation at a loopback server.
#pragma once
#include <string>

namespace norvo {

struct UpdateSettings {
    // The maker's update host: the one host of its release feeds, disk images and pages
    // (always over https). By default a reserved ".example" name, so that nothing outside
    // is contacted until a packager sets it.
    std::string makerHost;
    // The web page of the monitor's current product ("https://<host>/").
    std::string kestuPage;
    // The App Store lookup service and the App Store web pages (scheme and host).
    std::string appStoreLookup;
    std::string appStoreWeb;
    // The App Store Connect API (scheme and host; request paths are appended).
    std::string appStoreConnectAPI;
    // The host of TestFlight links ("itms-beta://<host>/v1/app/<id>").
    std::string testFlightHost;

    // The values this build was configured with.
    static const UpdateSettings& build();
};

}  // namespace norvo

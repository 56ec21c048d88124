/*
 * Builds one list of network services from two sources: the kernel's route table and the active
 * connections printed by nmcli. services() reads the table first and fails if it cannot; it then
 * appends the connections when nmcli can be run and succeeds. The two parsers are static and work
 * on plain text. The sources are not merged, so an interface may appear twice, once with its own
 * name as id and router, and once with a connection's UUID and name.
 */
#include "NorvoCore/Platform/Linux/TextFields.hpp"
#include "NorvoCore/Platform/Linux/LinuxNetworkServices.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/Bounded.hpp"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <unistd.h>

namespace norvo {
namespace {

using linux_text::number;
using linux_text::splitFields;
using linux_text::splitLines;
using linux_text::trimmed;

// NetworkManager answers at once or not at all; a looker every few seconds must not wait.
constexpr double managerDeadline = 2;

// Bits of the Flags column, which is hexadecimal: 0003 means both are set.
constexpr uint32_t routeUp = 0x1;       // RTF_UP
constexpr uint32_t routeGateway = 0x2;  // RTF_GATEWAY

// The kernel prints an address as the hexadecimal of its four bytes read in host order.
std::optional<std::string> dotted(uint32_t hostOrderBytes) {
    in_addr address{};
    // Copying the number back to memory restores the address bytes in their original order,
    // whatever the machine's byte order. On a little-endian one 0x04030201 becomes 1.2.3.4.
    std::memcpy(&address, &hostOrderBytes, sizeof address);
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

// The fields of one line of nmcli's terse output: ":" separates, "\:" and "\\" escape.
std::vector<std::string> terseFields(std::string_view line) {
    // Starts with one empty field and adds another at each separator, so "a::b" gives three fields
    // and an empty line gives one.
    std::vector<std::string> fields(1);
    for (std::size_t at = 0; at < line.size(); ++at) {
        const char c = line[at];
        // The character after a backslash is taken as it is, so "Home\: 5G:" yields the single
        // name "Home: 5G". A backslash ending the line stands for itself.
        if (c == '\\' && at + 1 < line.size()) fields.back() += line[++at];
        else if (c == ':') fields.emplace_back();
        else fields.back() += c;
    }
    return fields;
}

}  // namespace

std::vector<NetworkServices::Service> LinuxNetworkServices::routeServices(std::string_view routeTable) {
    std::vector<Service> services;
    // The metric of the route kept for each interface, held apart because a Service has no place
    // for it here.
    std::map<std::string, int64_t> metrics;
    for (const auto line : splitLines(routeTable)) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        const auto fields = splitFields(line);
        if (fields.size() < 8 || fields[1] != "00000000" || fields[7] != "00000000") continue;
        const auto gateway = number<uint32_t>(fields[2], 16);
        const auto flags = number<uint32_t>(fields[3], 16);
        const auto metric = number<int64_t>(fields[6]);
        // A row with any unreadable number is skipped whole.
        if (!gateway || !flags || !metric || !(*flags & routeUp)) continue;
        Service service;
        service.id = std::string(fields[0]);
        service.interfaceName = service.id;
        // A route straight onto the link has no gateway, and its service is listed without a
        // router.
        if ((*flags & routeGateway) && *gateway != 0) service.router = dotted(*gateway);
        const auto known = metrics.find(service.interfaceName);
        if (known == metrics.end()) {
            metrics.emplace(service.interfaceName, *metric);
            services.push_back(std::move(service));
        } else if (*metric < known->second) {
            // The better route takes over the place of the earlier one, which keeps the order of
            // first appearance.
            known->second = *metric;
            for (auto& existing : services)
                if (existing.interfaceName == service.interfaceName) existing = std::move(service);
        }
    }
    return services;
}

std::vector<NetworkServices::Service> LinuxNetworkServices::managerServices(std::string_view terseOutput) {
    std::vector<Service> services;
    for (const auto line : splitLines(terseOutput)) {
        const auto fields = terseFields(line);
        // A connection line must split into exactly name, UUID and device.
        if (fields.size() != 3 || fields[2].empty()) continue;
        Service service;
        service.id = fields[1];
        service.interfaceName = fields[2];
        service.userDefinedName = fields[0];
        services.push_back(std::move(service));
    }
    return services;
}

std::optional<std::vector<NetworkServices::Service>> LinuxNetworkServices::services() {
    const auto table = readFile(roots_.proc / "net" / "route");
    if (!table) return std::nullopt;
    auto services = routeServices(*table);
    // Without NetworkManager the services simply have no names.
    if (::access(roots_.networkManager.c_str(), X_OK) == 0) {
        const auto result = Bounded::run(roots_.networkManager.string(),
                                         {"-t", "-f", "NAME,UUID,DEVICE", "connection", "show", "--active"},
                                         managerDeadline);
        // A failed run leaves the services from the routes as the whole answer.
        if (result.status == 0) {
            // Only a view of the output, which has to stay alive while the fields are copied out
            // of it.
            const std::string_view output(reinterpret_cast<const char*>(result.output.data()), result.output.size());
            for (auto& service : managerServices(output)) services.push_back(std::move(service));
        }
    }
    return services;
}

NetworkServices& NetworkServices::live() {
    static LinuxNetworkServices services;
    return services;
}

}  // namespace norvo

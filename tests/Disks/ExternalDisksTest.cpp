/*
 * Checks two stages: BlockDevices reads raw device properties from a folder laid out like sysfs,
 * and ExternalDisks::withoutSMART turns them into display names. The layOut function writes one
 * machine into a temporary folder, which is read back first as raw values and then as names. The
 * last test skips the folder and passes hand-made devices through a fake, so that one property at
 * a time can differ. Trimming belongs to the second stage, so the reader must hand on padded
 * strings as they are.
 */
#include "NorvoCore/Disks/ExternalDisks.hpp"
#include "tests/support/FakeBlockDevices.hpp"
#include "tests/support/SysBlockTree.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using Device = BlockDevices::Device;
using testing::FakeBlockDevices;
using testing::SysBlockTree;
using testing::TempFolder;

// The USB paths run through a usbN folder below the PCI controller, while the SATA, NVMe and card
// reader paths have none. The expected interconnect of "USB" or nothing follows this difference.
const std::string xhci = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
const std::string xhci2 = "pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0";
const std::string xhci3 = "pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.0/host8/target8:0:0/8:0:0:0";
const std::string usbNVMe = "pci0000:00/0000:00:14.0/usb4/4-1/4-1:1.0/host9/target9:0:0/9:0:0:0";
const std::string usbBare = "pci0000:00/0000:00:14.0/usb4/4-2/4-2:1.0/host10/target10:0:0/10:0:0:0";
const std::string sata = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
const std::string nvme = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
const std::string cardReader = "pci0000:00/0000:00:1c.0/0000:02:00.0/mmc_host/mmc0/mmc0:aaaa";

// A machine with two equal USB disks, a third USB disk, a USB NVMe enclosure, a USB disk
// without names, an internal SATA disk, an internal NVMe drive, a card reader and the
// virtual devices the reader leaves out.
void layOut(const SysBlockTree& tree) {
    // The padded strings trim to the same name as those of sdc below, which gives the duplicate
    // that the naming test needs.
    const auto elements = tree.disk(xhci, "sdb", "8:16", false, "WD      ", " Elements 25A2  ");
    tree.partition(elements, "sdb1", "8:17");
    tree.disk(xhci2, "sdc", "8:32", false, "WD", "Elements 25A2");
    tree.disk(xhci3, "sdd", "8:48", false, "Samsung", "T7");
    // An nvme name on a USB path: the interconnect must come out as USB and the SMART capability
    // as true, so this disk gets no entry among the names.
    tree.disk(usbNVMe, "nvme1n1", "259:5", false, std::nullopt, "Sabrent Rocket");
    // The vendor is only blanks and the product is absent, so nothing is left to name this disk
    // by.
    tree.disk(usbBare, "sde", "8:64", false, "  ", std::nullopt);
    tree.disk(sata, "sda", "8:0", false, "ATA", "ST4000DM004");
    tree.disk(nvme, "nvme0n1", "259:0", false, std::nullopt, "Samsung SSD 980");
    // The only disk marked removable. Its path is on the PCI bus, so the flag alone makes it
    // external.
    tree.disk(cardReader, "mmcblk0", "179:0", true, std::nullopt, std::nullopt);
    tree.disk("virtual", "loop0", "7:0", false, std::nullopt, std::nullopt);
    tree.disk("virtual", "dm-0", "253:0", false, std::nullopt, std::nullopt);
    tree.disk("virtual", "zram0", "252:0", false, std::nullopt, std::nullopt);
}

TEST(BlockDevicesSysfs, ReadsTheRawPropertiesOfWholeDisks) {
    TempFolder folder;
    const auto devices = BlockDevices::fromSysfs(folder.path());
    // The result is optional: a missing block folder counts as a successful, empty listing and not
    // as a failed one.
    ASSERT_TRUE(devices->devices());
    EXPECT_TRUE(devices->devices()->empty()) << "no block folder: no devices";

    const SysBlockTree tree(folder.path());
    layOut(tree);
    // The same reader, made before the tree existed, now has to find the disks, so it must look at
    // the folder again on this call.
    const auto listed = devices->devices();
    ASSERT_TRUE(listed);
    std::map<std::string, Device> byName;
    // The last part of the handle is the kernel name. The map sorts by it, so the check below does
    // not depend on the order of the listing.
    for (const auto& device : *listed) byName[std::filesystem::path(device.handle).filename().string()] = device;
    std::vector<std::string> names;
    for (const auto& [name, device] : byName) names.push_back(name);
    // The partition sdb1 and the three virtual devices must be absent here.
    EXPECT_EQ(names, (std::vector<std::string>{"mmcblk0", "nvme0n1", "nvme1n1", "sda", "sdb", "sdc", "sdd", "sde"}));

    const auto& usb = byName["sdb"];
    EXPECT_EQ(usb.interconnectLocation, "External");
    EXPECT_EQ(usb.interconnect, "USB");
    EXPECT_EQ(usb.nvmeSMARTCapable, false);
    EXPECT_EQ(usb.vendorName, "WD      ") << "untrimmed";
    EXPECT_EQ(usb.productName, " Elements 25A2  ");
    EXPECT_EQ(byName["nvme1n1"].interconnect, "USB");
    EXPECT_EQ(byName["nvme1n1"].nvmeSMARTCapable, true);
    EXPECT_EQ(byName["nvme0n1"].interconnectLocation, "Internal");
    EXPECT_EQ(byName["nvme0n1"].interconnect, std::nullopt);
    EXPECT_EQ(byName["sda"].interconnectLocation, "Internal");
    EXPECT_EQ(byName["sda"].vendorName, "ATA");
    EXPECT_EQ(byName["mmcblk0"].interconnectLocation, "External") << "removable";
    EXPECT_EQ(byName["mmcblk0"].interconnect, std::nullopt);
}

TEST(ExternalDisks, NamesUSBDisksWithoutSMARTOnceEach) {
    TempFolder folder;
    const SysBlockTree tree(folder.path());
    layOut(tree);
    const auto devices = BlockDevices::fromSysfs(folder.path());
    // Equal names from sdb and sdc merge into one entry, and the names keep the order sdb, sdd.
    EXPECT_EQ(ExternalDisks::withoutSMART({}, *devices), (std::vector<std::string>{"WD Elements 25A2", "Samsung T7"}));
    // Names passed in are left out of the result; one such name covers both WD disks.
    EXPECT_EQ(ExternalDisks::withoutSMART({"WD Elements 25A2"}, *devices), (std::vector<std::string>{"Samsung T7"}));
    EXPECT_TRUE(ExternalDisks::withoutSMART({"WD Elements 25A2", "Samsung T7"}, *devices).empty());
}

TEST(ExternalDisks, ChoosesByTheRawProperties) {
    FakeBlockDevices devices;
    // An absent list stands for a failed listing, which gives no names rather than an error.
    devices.list.reset();
    EXPECT_TRUE(ExternalDisks::withoutSMART({}, devices).empty()) << "the listing failed";

    // Builds a device that passes the selection, with an unknown SMART capability; the variants
    // below each change one property.
    const auto usb = [](std::optional<std::string> vendor, std::optional<std::string> product) {
        return Device{"h", "External", "USB", std::nullopt, std::move(vendor), std::move(product)};
    };
    auto thunderbolt = usb("OWC", "Envoy");
    thunderbolt.interconnect = "Thunderbolt";
    auto internalUSB = usb("Apple", "Internal Reader");
    internalUSB.interconnectLocation = "Internal";
    auto nvmeCapable = usb("Acasis", "NVMe");
    nvmeCapable.nvmeSMARTCapable = true;
    // Capability false is treated like unknown: only true keeps a disk out, so "JMicron Bridge" is
    // named.
    auto nvmeNotCapable = usb("JMicron", "Bridge");
    nvmeNotCapable.nvmeSMARTCapable = false;
    // An unknown location does not count as external, so "Kingston Stick" must not appear.
    auto noLocation = usb("Kingston", "Stick");
    noLocation.interconnectLocation.reset();
    devices.list = std::vector<Device>{thunderbolt, internalUSB, nvmeCapable, nvmeNotCapable, noLocation,
                                       usb(std::nullopt, " Passport "), usb("LaCie ", ""), usb("", " "),
                                       usb(std::nullopt, "Passport")};
    // Either name part may be missing: " Passport " trims to "Passport" and "LaCie " with an empty
    // product gives "LaCie". The second "Passport" is a duplicate, and the device with two blank
    // parts is dropped.
    EXPECT_EQ(ExternalDisks::withoutSMART({}, devices),
              (std::vector<std::string>{"JMicron Bridge", "Passport", "LaCie"}));
}

}  // namespace
}  // namespace norvo

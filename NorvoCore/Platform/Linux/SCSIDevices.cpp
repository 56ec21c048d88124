/*
 * Finds SCSI devices in a sysfs tree and sends them six-byte commands through the SCSI generic
 * driver. A device's handle is its resolved sysfs directory, and the sibling, counter, serial
 * number and open calls build their paths from it, so each reads the tree as it is at that moment.
 * Opening a device yields a session that owns the descriptor and runs one blocking command at a
 * time. Lookups report a failure as an empty optional, opening as a null pointer.
 */
#include "NorvoCore/Platform/SCSIDevices.hpp"

#include "NorvoCore/Platform/Linux/SysAttributes.hpp"

#include <cerrno>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sstream>
#include <sys/ioctl.h>
#include <system_error>
#include <unistd.h>

namespace norvo {
namespace {

namespace fs = std::filesystem;

constexpr unsigned char senseBytes = 32;
constexpr unsigned hostOK = 0;
constexpr unsigned driverSense = 0x08;  // sense data came back: not a failure of the transport

// "host:channel:target:lun", the name sysfs gives a SCSI device.
bool isUnitName(const std::string& name) {
    // "2:0:0:1" passes with three colons and a final digit; "target2:0:0" fails at its first
    // letter, and "2:0:0:" because no digit follows the last colon.
    int colons = 0;
    bool digit = false;
    for (const char c : name) {
        if (c == ':') {
            if (!digit) return false;
            ++colons;
            digit = false;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else {
            return false;
        }
    }
    return colons == 3 && digit;
}

// Whether the path begins with every component of `root`.
bool startsWithComponents(const fs::path& path, const fs::path& root) {
    // Comparing whole components keeps "/sys2/x" from passing as a path under "/sys", which a
    // plain string prefix would allow.
    auto rootPart = root.begin();
    auto part = path.begin();
    for (; rootPart != root.end(); ++rootPart, ++part)
        if (part == path.end() || *part != *rootPart) return false;
    return true;
}

// Owns the descriptor it is given; copying is deleted so that it is closed exactly once.
class SGSession final : public SCSIDevices::Session {
public:
    explicit SGSession(int fd) : fd_(fd) {}
    ~SGSession() override { ::close(fd_); }
    SGSession(const SGSession&) = delete;
    SGSession& operator=(const SGSession&) = delete;

    SCSIDevices::TaskResult execute(const std::array<uint8_t, 6>& command, std::size_t allocation,
                                    uint32_t timeoutMilliseconds) override {
        SCSIDevices::TaskResult result;
        result.buffer.assign(allocation, 0);
        // The header takes a mutable pointer, so the const command is copied; the copy, the sense
        // bytes and the buffer must all outlive the ioctl, which returns only when the command is
        // done.
        std::array<uint8_t, 6> cdb = command;
        unsigned char sense[senseBytes] = {};
        sg_io_hdr_t header{};
        header.interface_id = 'S';
        header.dxfer_direction = SG_DXFER_FROM_DEV;
        header.cmd_len = static_cast<unsigned char>(cdb.size());
        header.cmdp = cdb.data();
        header.mx_sb_len = senseBytes;
        header.sbp = sense;
        header.dxfer_len = static_cast<unsigned>(allocation);
        header.dxferp = result.buffer.data();
        header.timeout = timeoutMilliseconds;
        int answer = 0;
        // A signal may interrupt the call; the same header is then submitted again.
        do {
            answer = ::ioctl(fd_, SG_IO, &header);
        } while (answer < 0 && errno == EINTR);
        // Here the buffer is still the requested size, and the other fields keep their defaults.
        if (answer < 0) return result;
        // Delivery concerns the transport alone: a command the device itself rejected still counts
        // as delivered, with the reason in status.
        result.delivered = header.host_status == hostOK && (header.driver_status & ~driverSense) == 0;
        result.status = header.status;
        // The residual is the part of the request that was not transferred: 252 bytes asked with
        // 216 left over gives 36. Clamping at both ends keeps the unsigned subtraction from
        // wrapping.
        const int resid = header.resid < 0 ? 0 : header.resid;
        result.transferred = allocation > static_cast<std::size_t>(resid) ? allocation - static_cast<std::size_t>(resid) : 0;
        return result;
    }

private:
    int fd_;
};

// SCSI devices as /sys/class/scsi_device lists them; commands go through the SCSI
// generic driver (/dev/sgN), which needs the administrator's rights.
class SysfsSCSIDevices final : public SCSIDevices {
public:
    SysfsSCSIDevices(fs::path sysRoot, fs::path devRoot) : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)) {
        // Device paths are resolved, so the tree is compared against its resolved root.
        std::error_code error;
        canonicalRoot_ = fs::canonical(sysRoot_, error);
        if (error) canonicalRoot_ = sysRoot_;
    }

    std::optional<std::vector<Device>> units() override {
        const auto folder = sysRoot_ / "class" / "scsi_device";
        std::error_code error;
        // No such class folder means no devices, an empty list; a folder that exists but cannot be
        // listed is a failure, nullopt.
        if (!fs::exists(folder, error)) return std::vector<Device>{};
        const auto names = SysAttributes::entries(folder);
        if (!names) return std::nullopt;
        std::vector<Device> found;
        for (const auto& name : *names) {
            // The class entry leads to the device through symbolic links; resolving them gives a
            // handle whose parent directories are its real ancestors, which siblings() and
            // usbSerialNumber() rely on. A device that vanished since the listing is skipped.
            const auto path = fs::canonical(folder / name / "device", error);
            if (error) continue;
            found.push_back(describe(path));
        }
        return found;
    }

    // Lists the units that share the device's parent directory, the device itself included. A
    // handle outside the sysfs root is refused, and the name test drops the parent's other
    // entries.
    std::optional<std::vector<Device>> siblings(const Device& device) override {
        const fs::path parent = fs::path(device.handle).parent_path();
        if (parent.empty() || !startsWithComponents(parent, root())) return std::nullopt;
        const auto names = SysAttributes::entries(parent);
        if (!names) return std::nullopt;
        std::vector<Device> found;
        for (const auto& name : *names) {
            std::error_code error;
            if (isUnitName(name) && fs::is_directory(parent / name, error)) found.push_back(describe(parent / name));
        }
        return found;
    }

    std::optional<Statistics> statistics(const Device& device) override {
        const auto blocks = SysAttributes::entries(fs::path(device.handle) / "block");
        if (!blocks) return std::nullopt;
        // The first block entry with a complete line answers. Seven numbers are needed because
        // field 7 is index 6; 8 sectors read, for example, become 4096 bytes.
        for (const auto& block : *blocks) {
            const auto line = SysAttributes::text(fs::path(device.handle) / "block" / block / "stat");
            if (!line) continue;
            // Fields 3 and 7 count sectors of 512 bytes read and written.
            std::istringstream fields(*line);
            uint64_t value = 0;
            std::vector<uint64_t> numbers;
            while (numbers.size() < 7 && fields >> value) numbers.push_back(value);
            if (numbers.size() < 7) continue;
            return Statistics{numbers[2] * 512, numbers[6] * 512};
        }
        return std::nullopt;
    }

    std::optional<std::string> usbSerialNumber(const Device& device) override {
        // Climbs from the device towards the root, where the walk ends. idVendor marks a USB
        // device's directory; one without a readable serial does not stop the search higher up.
        for (fs::path path = device.handle; startsWithComponents(path, root()) && path != root();
             path = path.parent_path()) {
            std::error_code error;
            if (!fs::exists(path / "idVendor", error)) continue;
            if (auto serial = SysAttributes::text(path / "serial")) return serial;
        }
        return std::nullopt;
    }

    // Linux gives USB devices no location number of this kind; the identity then falls
    // back to the disk's name.
    std::optional<uint64_t> locationID(const Device&) override { return std::nullopt; }

    std::unique_ptr<Session> openExclusive(const Device& device) override {
        const auto generic = SysAttributes::entries(fs::path(device.handle) / "scsi_generic");
        // Without a generic node there is nothing to send commands through; otherwise an entry
        // such as "sg3" is opened as "sg3" under the device root.
        if (!generic || generic->empty()) return nullptr;
        const auto node = devRoot_ / generic->front();
        // O_EXCL asks the driver for exclusive use; O_NONBLOCK refuses at once when
        // someone else holds the device instead of waiting for it.
        const int fd = ::open(node.c_str(), O_RDWR | O_EXCL | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::make_unique<SGSession>(fd);
    }

private:
    const fs::path& root() const { return canonicalRoot_; }

    static Device describe(const fs::path& path) {
        Device device;
        device.handle = path.string();
        device.peripheralType = SysAttributes::integer(path / "type");
        device.vendor = SysAttributes::text(path / "vendor");
        device.product = SysAttributes::text(path / "model");
        return device;
    }

    fs::path sysRoot_;
    fs::path devRoot_;
    fs::path canonicalRoot_;
};

}  // namespace

// Taking both roots as parameters lets the same code read a tree other than the live one.
std::unique_ptr<SCSIDevices> SCSIDevices::fromSysfs(const std::filesystem::path& sysRoot,
                                                    const std::filesystem::path& devRoot) {
    return std::make_unique<SysfsSCSIDevices>(sysRoot, devRoot);
}

SCSIDevices& SCSIDevices::system() {
    // Built on first use and shared by every later caller.
    static const auto shared = fromSysfs("/sys");
    return *shared;
}

}  // namespace norvo

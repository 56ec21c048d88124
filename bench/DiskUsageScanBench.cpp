// The disk-usage scanner against what a user would run instead: `du -sxB1`,
// `ncdu -0 -x -o /dev/null` and `gdu -n -p -x -s --no-prefix` (gdu uses every core), on
// one generated tree of about 400,000 files in about 25,000 folders: depths down to 12,
// folders of more than 300 sub-folders and one of 50,000 files, small files of real
// data, about 5 % hard-linked (some across top folders), sparse files, a few allocated
// files above 200 MiB, links (some dangling) and a FIFO.
//
// The tree is generated once and kept, on the machine's disk: $NORVO_SCAN_TREE when set,
// else in the temporary folder when that is not held in memory, else in the working
// folder. The benchmark names its file system.
//
// Each program runs as a child of its own (the scanner as this program started again),
// so that wall time, processor time of all its threads and peak resident memory are its
// own; `true` is measured the same way, and must read small. After a warm-up run of each, the four run interleaved, at least
// five rounds, each round in another order; the medians are reported. Every scanner run
// is checked: its bytes equal du's total less the folders' own blocks, and its files
// equal the entries that are no folders with each hard-linked file once.
//
// "DeepChain" times the scanner and du the same way on a chain of 10,000 nested folders with
// a small file every 1,000 levels, kept beside the tree: a folder's cost must not grow with
// its depth, so its ratio to du stays near the tree's.
//
// "Stop" cancels an in-process scan from another thread halfway through the scanner's
// median time and reports the time from the cancel to the return. With
// NORVO_SCAN_COLD=1, one more round runs with the caches dropped before each program
// (this drops the caches of the whole machine).
#include "NorvoCore/Disks/DiskUsageScan.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ftw.h>
#include <linux/magic.h>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* childVariable = "NORVO_SCAN_BENCH_CHILD";
constexpr int rounds = 5;
constexpr double smallPeakMiB = 8;  // what `true` may reach

// ---- The scanner as a child: this program started again with the tree in its environment.

int64_t scanInChild(const char* tree) {
    norvo::DiskUsage::Progress progress;
    const auto report = norvo::DiskUsage::scan(std::string(tree), std::nullopt, {true, true, {}}, 1e9, progress,
                                               norvo::DiskUsage::home());
    std::printf("%lld %lld %d\n", static_cast<long long>(report.root.bytes), static_cast<long long>(report.root.files),
                report.complete ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

// Runs before main, so a child never reaches the benchmark's own start-up.
const bool childDone = [] {
    if (const char* tree = std::getenv(childVariable)) std::_Exit(static_cast<int>(scanInChild(tree)));
    return false;
}();

// ---- The tree -------------------------------------------------------------------------------

struct Manifest {
    int64_t files = 0;        // entries that are no folders, each hard-linked file once
    int64_t folders = 0;
    int64_t folderBytes = 0;  // the folders' own allocated bytes

    bool read(const fs::path& path) {
        std::ifstream in(path);
        return static_cast<bool>(in >> files >> folders >> folderBytes);
    }
};

std::string fileSystemName(const fs::path& path) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) return "unknown";
    static const std::map<int64_t, std::string> names{
        {EXT4_SUPER_MAGIC, "ext2/ext3/ext4"}, {XFS_SUPER_MAGIC, "xfs"},      {BTRFS_SUPER_MAGIC, "btrfs"},
        {TMPFS_MAGIC, "tmpfs"},               {RAMFS_MAGIC, "ramfs"},         {OVERLAYFS_SUPER_MAGIC, "overlay"},
        {NFS_SUPER_MAGIC, "nfs"},             {0x65735546, "fuse"},           {0x2fc12fc1, "zfs"}};
    const auto found = names.find(static_cast<int64_t>(info.f_type));
    if (found != names.end()) return found->second;
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(info.f_type));
    return hex;
}

bool inMemory(const fs::path& path) {
    struct statfs info {};
    return ::statfs(path.c_str(), &info) == 0 && (info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC);
}

fs::path treeFolder() {
    if (const char* given = std::getenv("NORVO_SCAN_TREE"); given && given[0]) return given;
    const fs::path temp = fs::temp_directory_path();
    if (!inMemory(temp)) return temp / "norvo-scan-bench";
    return fs::current_path() / "norvo-scan-bench";
}

class Generator {
public:
    explicit Generator(fs::path root) : root_(std::move(root)), random_(31) {}

    Manifest run() {
        fs::create_directories(root_);
        std::vector<Folder> folders;
        for (int top = 0; top < 8; ++top) folders.push_back(makeFolder(root_ / ("top" + std::to_string(top)), 1));
        // Wide folders: more sub-folders than a node shows.
        for (const auto& [top, count] : std::array<std::pair<int, int>, 2>{{{0, 400}, {1, 340}}}) {
            const Folder wide = makeFolder(folders[static_cast<std::size_t>(top)].path / "wide", 2);
            folders.push_back(wide);
            for (int i = 0; i < count; ++i) folders.push_back(makeFolder(wide.path / ("w" + std::to_string(i)), 3));
        }
        // The rest grow at random, down to depth 12.
        while (folders.size() < 24990) {
            const Folder& parent = folders[pick(folders.size())];
            if (parent.depth >= 12) continue;
            const fs::path path = parent.path / ("d" + std::to_string(folders.size()));
            folders.push_back(makeFolder(path, parent.depth + 1));
        }
        const Folder many = makeFolder(folders[2].path / "many", 2);
        for (int i = 0; i < 50000; ++i) smallFile(many.path / ("m" + std::to_string(i)));
        // Files over all folders, with hard links, links and sparse files among them.
        for (int64_t i = 0; files_ < 400000; ++i) {
            const fs::path folder = folders[pick(folders.size())].path;
            const int what = static_cast<int>(pick(1000));
            const fs::path path = folder / ("f" + std::to_string(i));
            if (what < 50 && !linkable_.empty()) {
                fs::create_hard_link(linkable_[pick(linkable_.size())], path);  // another name, not another file
            } else if (what < 65) {
                fs::create_symlink(what < 60 ? "../x" + std::to_string(i) : linkable_.empty() ? "nowhere" : linkable_.back().string(),
                                   path);
                ++files_;
            } else if (what == 65 && sparse_ < 20) {
                sparseFile(path);
            } else {
                smallFile(path);
                if (linkable_.size() < 50000 && what % 7 == 0) linkable_.push_back(path);
            }
        }
        for (int i = 0; i < 3; ++i) bigFile(folders[pick(folders.size())].path / ("big" + std::to_string(i)), (210 + 20 * i) << 20);
        ::mkfifo((folders[5].path / "fifo").c_str(), 0644);
        ++files_;

        Manifest manifest;
        manifest.files = files_;
        manifest.folders = static_cast<int64_t>(folders.size()) + 2;  // and the root and "many"
        manifest.folderBytes = folderBytes(root_);
        return manifest;
    }

private:
    struct Folder {
        fs::path path;
        int depth = 0;
    };

    std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_); }

    Folder makeFolder(const fs::path& path, int depth) {
        fs::create_directories(path);
        return {path, depth};
    }

    void write(const fs::path& path, std::size_t bytes, off_t at = 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        data_.resize(bytes);
        for (auto& byte : data_) byte = static_cast<char>(random_());
        if (::pwrite(fd, data_.data(), bytes, at) < 0) std::perror("pwrite");
        ::close(fd);
    }

    void smallFile(const fs::path& path) {
        write(path, 64 + pick(6000));
        ++files_;
    }

    void sparseFile(const fs::path& path) {
        write(path, 4096, 1 << 20);
        if (::truncate(path.c_str(), 64 << 20) != 0) std::perror("truncate");
        ++sparse_;
        ++files_;
    }

    void bigFile(const fs::path& path, off_t bytes) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        if (::posix_fallocate(fd, 0, bytes) != 0) std::fprintf(stderr, "fallocate failed for %s\n", path.c_str());
        ::close(fd);
        ++files_;
    }

    static int64_t folderBytes(const fs::path& root) {
        static int64_t sum;
        sum = 0;
        ::nftw(
            root.c_str(),
            [](const char*, const struct stat* info, int kind, FTW*) {
                if (kind == FTW_D || kind == FTW_DP) sum += static_cast<int64_t>(info->st_blocks) * 512;
                return 0;
            },
            64, FTW_PHYS | FTW_MOUNT);
        return sum;
    }

    fs::path root_;
    std::mt19937_64 random_;
    std::string data_;
    std::vector<fs::path> linkable_;
    int64_t files_ = 0;
    int sparse_ = 0;
};

// The tree, generated on first use and kept with its manifest beside it.
const fs::path& tree() {
    static const fs::path root = [] {
        const fs::path folder = treeFolder();
        const fs::path manifestPath = folder / "manifest";
        Manifest manifest;
        if (!manifest.read(manifestPath)) {
            std::error_code error;
            fs::remove_all(folder, error);
            fs::create_directories(folder);
            std::fprintf(stderr, "generating the tree in %s (%s)...\n", folder.c_str(), fileSystemName(folder).c_str());
            manifest = Generator(folder / "tree").run();
            std::ofstream(manifestPath) << manifest.files << ' ' << manifest.folders << ' ' << manifest.folderBytes << '\n';
        }
        std::fprintf(stderr, "tree: %s on %s, %lld files, %lld folders\n", (folder / "tree").c_str(),
                     fileSystemName(folder).c_str(), static_cast<long long>(manifest.files),
                     static_cast<long long>(manifest.folders));
        return folder / "tree";
    }();
    return root;
}

Manifest manifest() {
    Manifest known;
    known.read(tree().parent_path() / "manifest");
    return known;
}

constexpr int chainLevels = 10000;
constexpr int chainFileEvery = 1000;

// The chain, generated on first use beside the tree and kept; one left unfinished is
// finished. Made through descriptors: its paths are far longer than a path the system takes.
const fs::path& chain() {
    static const fs::path root = [] {
        const fs::path folder = tree().parent_path();
        const fs::path top = folder / "chain";
        const fs::path made = folder / "chain-made";
        if (!fs::exists(made)) {
            fs::create_directories(top);
            std::fprintf(stderr, "generating a chain of %d folders in %s...\n", chainLevels, top.c_str());
            int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            for (int level = 1; fd >= 0 && level <= chainLevels; ++level) {
                const bool there = ::mkdirat(fd, "d", 0755) == 0 || errno == EEXIST;
                const int next = there ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
                ::close(fd);
                fd = next;
                if (fd >= 0 && level % chainFileEvery == 0) {
                    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                    if (file >= 0 && ::write(file, "chain", 5) != 5) std::perror("write");
                    if (file >= 0) ::close(file);
                }
            }
            if (fd >= 0) {
                ::close(fd);
                std::ofstream(made) << chainLevels << '\n';
            }
        }
        return top;
    }();
    return root;
}

// ---- Running the programs --------------------------------------------------------------

struct Run {
    bool ran = false;
    double wall = 0;       // seconds
    double processor = 0;  // seconds, all threads
    double peakMiB = 0;
    std::string output;
};

// Where PATH finds a program; a name with a slash is taken as it is.
std::optional<std::string> which(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (const auto candidate = fs::path(folder) / name; ::access(candidate.c_str(), X_OK) == 0) return candidate;
    return std::nullopt;
}

bool installed(const std::string& name) { return which(name).has_value(); }

// The peak resident memory of a live process ("VmHWM"), in MiB.
std::optional<double> peakOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024;
    return std::nullopt;
}

// Runs a program as a child of its own. Its peak memory is its own "VmHWM", read as it
// stops on its way out (it is traced for that alone): the kernel's ru_maxrss of a child
// carries the high-water mark of the memory it left at exec, which for a child forked or
// spawned from this program is this program's.
Run spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment = {}) {
    Run run;
    const auto program = which(arguments.front());
    if (!program) return run;
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = extraEnvironment;
    for (char** at = environ; *at; ++at) environment.emplace_back(*at);
    std::vector<char*> envp;
    for (auto& each : environment) envp.push_back(each.data());
    envp.push_back(nullptr);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return run;
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::dup2(pipe[1], STDOUT_FILENO) < 0 || ::dup2(quiet, STDERR_FILENO) < 0) ::_exit(126);
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(125);
        ::execve(program->c_str(), argv.data(), envp.data());  // stops at once, for the options below
        ::_exit(127);
    }
    ::close(pipe[1]);
    ::close(quiet);
    if (child < 0) {
        ::close(pipe[0]);
        return run;
    }
    std::thread reader([&run, from = pipe[0]] {
        char buffer[4096];
        for (;;) {
            const ssize_t count = ::read(from, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            if (run.output.size() < 65536) run.output.append(buffer, static_cast<std::size_t>(count));
        }
    });
    int status = 0;
    rusage usage{};
    std::optional<double> peak;
    bool traced = false;
    for (;;) {
        if (::wait4(child, &status, 0, &usage) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (!WIFSTOPPED(status)) break;
        int pass = 0;  // a signal meant for the child goes on to it; the trace's own stops do not
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            peak = peakOf(child);
        } else if (WSTOPSIG(status) == SIGTRAP && !traced) {
            traced = ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) == 0;
        } else {
            pass = WSTOPSIG(status);
        }
        ::ptrace(PTRACE_CONT, child, nullptr, pass);
    }
    reader.join();
    ::close(pipe[0]);
    run.wall = std::chrono::duration<double>(Clock::now() - start).count();
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    run.processor = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.peakMiB = peak.value_or(0);
    run.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0 && peak;
    return run;
}

struct Tool {
    std::string name;
    std::vector<std::string> arguments;  // the tree is added last
    std::vector<std::string> environment;
};

std::vector<Tool> tools() {
    return {
        {"scanner", {"/proc/self/exe"}, {}},
        {"du", {"du", "-sxB1"}, {}},
        {"ncdu", {"ncdu", "-0", "-x", "-o", "/dev/null"}, {}},
        {"gdu", {"gdu", "-n", "-p", "-x", "-s", "--no-prefix"}, {}},
    };
}

Run runTool(const Tool& tool, const fs::path& root = tree()) {
    std::vector<std::string> arguments = tool.arguments;
    std::vector<std::string> environment = tool.environment;
    if (tool.name == "scanner") {
        arguments.push_back("scan");
        environment.push_back(std::string(childVariable) + "=" + root.string());
    } else {
        arguments.push_back(root.string());
    }
    return spawn(arguments, environment);
}

bool dropCaches() {
    ::sync();
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = ::write(fd, "3", 1) == 1;
    ::close(fd);
    return done;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Figures {
    bool available = false;
    double wall = 0;
    double processor = 0;
    double peakMiB = 0;
    double coldWall = 0;
};

struct Results {
    std::map<std::string, Figures> figures;
    std::vector<std::string> problems;
    double fastestPeer = 0;
    std::string fastestName;
};

// Checks one scanner run against du's total and the generator's counts.
void check(const Run& scanner, const std::optional<int64_t>& duTotal, const Manifest& known,
           std::vector<std::string>& problems) {
    long long bytes = 0;
    long long files = 0;
    int complete = 0;
    if (std::sscanf(scanner.output.c_str(), "%lld %lld %d", &bytes, &files, &complete) != 3) {
        problems.push_back("the scanner printed no counts");
        return;
    }
    if (!complete) problems.push_back("a scanner run did not complete");
    if (files != known.files)
        problems.push_back("scanner files " + std::to_string(files) + " != generated " + std::to_string(known.files));
    if (duTotal && bytes != *duTotal - known.folderBytes)
        problems.push_back("scanner bytes " + std::to_string(bytes) + " != du " + std::to_string(*duTotal) +
                           " - folders " + std::to_string(known.folderBytes));
}

const Results& results() {
    static const Results measured = [] {
        Results out;
        const Manifest known = manifest();
        std::vector<Tool> available;
        for (const auto& tool : tools()) {
            if (tool.name == "scanner" || installed(tool.arguments.front())) {
                available.push_back(tool);
            } else {
                std::fprintf(stderr, "%s is not installed: left out\n", tool.name.c_str());
            }
        }
        std::map<std::string, std::vector<Run>> runs;
        for (const auto& tool : available) runTool(tool);  // warm-up
        // A program known to be small, measured like the others: its figure shows whether the
        // memory figures are the children's own.
        const Run small = spawn({"true"});
        if (!small.ran) out.problems.push_back("true did not run: the memory figures are unchecked");
        else if (small.peakMiB > smallPeakMiB)
            out.problems.push_back("true peaks at " + std::to_string(small.peakMiB) +
                                   " MiB: the memory figures are not the children's own");
        std::fprintf(stderr, "true peaks at %.1f MiB\n", small.peakMiB);
        for (int round = 0; round < rounds; ++round) {
            std::optional<int64_t> duTotal;
            std::vector<Run> scannerRuns;
            for (std::size_t i = 0; i < available.size(); ++i) {
                const Tool& tool = available[(i + static_cast<std::size_t>(round)) % available.size()];
                Run run = runTool(tool);
                if (!run.ran) {
                    out.problems.push_back(tool.name + " failed");
                    continue;
                }
                if (tool.name == "du") duTotal = std::atoll(run.output.c_str());
                if (tool.name == "scanner") scannerRuns.push_back(run);
                runs[tool.name].push_back(std::move(run));
            }
            for (const auto& run : scannerRuns) check(run, duTotal, known, out.problems);
        }
        for (const auto& [name, list] : runs) {
            Figures& figures = out.figures[name];
            figures.available = true;
            std::vector<double> walls, processors, peaks;
            for (const auto& run : list) {
                walls.push_back(run.wall);
                processors.push_back(run.processor);
                peaks.push_back(run.peakMiB);
            }
            figures.wall = median(walls);
            figures.processor = median(processors);
            figures.peakMiB = median(peaks);
            if (name != "scanner" && (out.fastestName.empty() || figures.wall < out.fastestPeer)) {
                out.fastestPeer = figures.wall;
                out.fastestName = name;
            }
        }
        if (const char* cold = std::getenv("NORVO_SCAN_COLD"); cold && std::string(cold) == "1") {
            for (const auto& tool : available) {
                if (!dropCaches()) {
                    out.problems.push_back("the caches cannot be dropped here: no cold run");
                    break;
                }
                const Run run = runTool(tool);
                if (run.ran) out.figures[tool.name].coldWall = run.wall;
            }
        }
        std::fprintf(stderr, "\n| program | wall s (median) | processor s | peak MiB | cold wall s |\n|---|---|---|---|---|\n");
        for (const auto& tool : available) {
            const Figures& figures = out.figures[tool.name];
            std::fprintf(stderr, "| %s | %.3f | %.3f | %.1f | %s |\n", tool.name.c_str(), figures.wall, figures.processor,
                         figures.peakMiB, figures.coldWall > 0 ? std::to_string(figures.coldWall).c_str() : "-");
        }
        if (out.fastestPeer > 0)
            std::fprintf(stderr, "scanner / fastest (%s): %.2f\n", out.fastestName.c_str(),
                         out.figures["scanner"].wall / out.fastestPeer);
        for (const auto& problem : out.problems) std::fprintf(stderr, "problem: %s\n", problem.c_str());
        return out;
    }();
    return measured;
}

void report(benchmark::State& state, const std::string& name) {
    const Results& all = results();
    const auto found = all.figures.find(name);
    if (found == all.figures.end() || !found->second.available) {
        for (auto _ : state) state.SetIterationTime(0);
        state.SkipWithError((name + " is not installed or did not run").c_str());
        return;
    }
    const Figures& figures = found->second;
    for (auto _ : state) state.SetIterationTime(figures.wall);
    state.counters["processor_s"] = figures.processor;
    state.counters["peak_MiB"] = figures.peakMiB;
    if (all.fastestPeer > 0) state.counters["to_fastest_peer"] = figures.wall / all.fastestPeer;
    if (figures.coldWall > 0) state.counters["cold_wall_s"] = figures.coldWall;
    if (name == "scanner" && !all.problems.empty()) state.SkipWithError(all.problems.front().c_str());
}

// The scanner and du on the chain, interleaved as on the tree; medians of wall time.
struct ChainFigures {
    double scanner = 0;
    double du = 0;
    std::string problem;
};

const ChainFigures& chainResults() {
    static const ChainFigures measured = [] {
        ChainFigures out;
        const fs::path root = chain();
        std::vector<Tool> both;
        for (const auto& tool : tools())
            if (tool.name == "scanner" || tool.name == "du") both.push_back(tool);
        for (const auto& tool : both) runTool(tool, root);  // warm-up
        std::vector<double> scanner, du;
        for (int round = 0; round < rounds; ++round)
            for (std::size_t i = 0; i < both.size(); ++i) {
                const Tool& tool = both[(i + static_cast<std::size_t>(round)) % both.size()];
                const Run run = runTool(tool, root);
                if (!run.ran) {
                    out.problem = tool.name + " failed on the chain";
                    continue;
                }
                (tool.name == "du" ? du : scanner).push_back(run.wall);
                long long bytes = 0, files = 0;
                int complete = 0;
                if (tool.name == "scanner" &&
                    (std::sscanf(run.output.c_str(), "%lld %lld %d", &bytes, &files, &complete) != 3 || !complete ||
                     files != chainLevels / chainFileEvery))
                    out.problem = "the scanner did not count the chain: " + run.output;
            }
        out.scanner = median(scanner);
        out.du = median(du);
        std::fprintf(stderr, "chain of %d folders: scanner %.3f s, du %.3f s, scanner / du %.2f\n", chainLevels,
                     out.scanner, out.du, out.du > 0 ? out.scanner / out.du : 0.0);
        if (!out.problem.empty()) std::fprintf(stderr, "problem: %s\n", out.problem.c_str());
        return out;
    }();
    return measured;
}

void DeepChain(benchmark::State& state) {
    const ChainFigures& figures = chainResults();
    for (auto _ : state) state.SetIterationTime(figures.scanner);
    state.counters["du_s"] = figures.du;
    if (figures.du > 0) state.counters["to_du"] = figures.scanner / figures.du;
    if (!figures.problem.empty()) state.SkipWithError(figures.problem.c_str());
}

void Scanner(benchmark::State& state) { report(state, "scanner"); }
void Du(benchmark::State& state) { report(state, "du"); }
void Ncdu(benchmark::State& state) { report(state, "ncdu"); }
void Gdu(benchmark::State& state) { report(state, "gdu"); }

// A full scan cancelled from another thread halfway through the scanner's median time.
void Stop(benchmark::State& state) {
    const double half = results().figures.at("scanner").wall / 2;
    std::vector<double> latencies;
    int64_t files = 0;
    int64_t bytes = 0;
    bool anyComplete = false;
    for (auto _ : state) {
        norvo::DiskUsage::Progress progress;
        Clock::time_point cancelled;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::duration<double>(half));
            cancelled = Clock::now();
            progress.cancel();
        });
        const auto report = norvo::DiskUsage::scan(tree().string(), std::nullopt, {true, true, {}}, 1e9, progress,
                                                   norvo::DiskUsage::home());
        const auto returned = Clock::now();
        canceller.join();
        const double latency = std::chrono::duration<double>(returned - cancelled).count();
        state.SetIterationTime(latency);
        latencies.push_back(latency);
        files = report.root.files;
        bytes = report.root.bytes;
        anyComplete = anyComplete || report.complete;
    }
    state.counters["latency_ms"] = median(latencies) * 1000;
    state.counters["partial_files"] = static_cast<double>(files);
    state.counters["partial_GB"] = static_cast<double>(bytes) / 1e9;
    if (anyComplete) state.SkipWithError("a cancelled scan reported itself complete");
}

const bool registered = [] {
    for (const auto& [name, run] : std::array<std::pair<const char*, void (*)(benchmark::State&)>, 5>{
             {{"Scanner", Scanner}, {"Du", Du}, {"Ncdu", Ncdu}, {"Gdu", Gdu}, {"DeepChain", DeepChain}}})
        benchmark::RegisterBenchmark(name, run)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Stop", Stop)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

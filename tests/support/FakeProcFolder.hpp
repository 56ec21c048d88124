// A temporary folder laid out as /proc for a few made-up processes, for the Linux
// process readers: each process's "stat", "status", "io", "cmdline", "exe",
// "smaps_rollup" and "task/<id>/stat" files, written from one record. Files are
// rewritten in place, so that a reader that keeps them open reads the new text, as it
// would from the kernel.
#pragma once
#include "tests/support/TempFolder.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace norvo::testing {

class FakeProcFolder {
public:
    struct Process {
        int32_t ppid = 1;
        std::string name = "task";
        char state = 'S';
        uint32_t flags = 0x00400000;  // PF_FORKNOEXEC; a kernel thread has 0x00200000
        uint64_t minorFaults = 0;
        uint64_t majorFaults = 0;
        uint64_t userTicks = 0;
        uint64_t systemTicks = 0;
        uint64_t startTicks = 1000;
        uint64_t virtualBytes = 64u << 20;  // 0: no memory of its own
        uint64_t residentPages = 256;
        uint32_t uid = ::getuid();
        uint64_t anonymousKB = 512;
        uint64_t swappedKB = 0;
        uint64_t readBytes = 0;
        uint64_t writeBytes = 0;
        std::vector<std::pair<int32_t, char>> otherThreads;  // id and state of each thread but the first
        std::string executable = "/usr/bin/task";           // empty: none
        std::string commandLine = std::string("task\0--serve\0", 13);
        std::optional<uint64_t> privateKB = 300;
    };

    // A kernel thread: root's, without memory, command line or program file.
    static Process kernelThread(std::string name) {
        Process thread;
        thread.ppid = 2;
        thread.name = std::move(name);
        thread.flags = 0x00208040;
        thread.virtualBytes = 0;
        thread.residentPages = 0;
        thread.uid = 0;
        thread.executable.clear();
        thread.commandLine.clear();
        thread.privateKB.reset();
        return thread;
    }

    const std::filesystem::path& root() const { return folder_.path(); }

    void write(int32_t pid, const Process& process) {
        const auto folder = root() / std::to_string(pid);
        std::filesystem::create_directories(folder / "task");
        put(folder / "stat", stat(pid, process, process.state, process.otherThreads.size() + 1));
        put(folder / "status", status(process));
        put(folder / "io", "rchar: " + std::to_string(process.readBytes + 100) + "\nwchar: " +
                               std::to_string(process.writeBytes + 100) + "\nsyscr: 1\nsyscw: 1\nread_bytes: " +
                               std::to_string(process.readBytes) + "\nwrite_bytes: " +
                               std::to_string(process.writeBytes) + "\ncancelled_write_bytes: 0\n");
        put(folder / "cmdline", process.commandLine);
        std::error_code ignored;
        std::filesystem::remove(folder / "exe", ignored);
        if (!process.executable.empty()) std::filesystem::create_symlink(process.executable, folder / "exe");
        if (process.privateKB)
            put(folder / "smaps_rollup", "Rss: 1 kB\nPrivate_Clean: 0 kB\nPrivate_Dirty: " +
                                             std::to_string(*process.privateKB) + " kB\n");
        else
            std::filesystem::remove(folder / "smaps_rollup", ignored);

        // The threads: the first is the process itself.
        std::map<int32_t, char> threads{{pid, process.state}};
        for (const auto& [id, state] : process.otherThreads) threads[id] = state;
        for (const auto& entry : std::filesystem::directory_iterator(folder / "task"))
            if (!threads.contains(std::stoi(entry.path().filename().string())))
                std::filesystem::remove_all(entry.path());
        for (const auto& [id, state] : threads) {
            std::filesystem::create_directories(folder / "task" / std::to_string(id));
            put(folder / "task" / std::to_string(id) / "stat", stat(id, process, state, threads.size()));
        }
    }
    void remove(int32_t pid) { std::filesystem::remove_all(root() / std::to_string(pid)); }

private:
    // In place: a kept descriptor reads the new text.
    static void put(const std::filesystem::path& file, const std::string& text) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }

    static std::string stat(int32_t id, const Process& p, char state, std::size_t threads) {
        auto n = [](auto value) { return std::to_string(value); };
        // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
        // utime stime cutime cstime priority nice threads itrealvalue starttime vsize rss ...
        std::string text = n(id) + " (" + p.name + ") " + state + " " + n(p.ppid) + " " + n(id) + " " + n(id) +
                           " 0 -1 " + n(p.flags) + " " + n(p.minorFaults) + " 0 " + n(p.majorFaults) + " 0 " +
                           n(p.userTicks) + " " + n(p.systemTicks) + " 0 0 20 0 " + n(threads) + " 0 " +
                           n(p.startTicks) + " " + n(p.virtualBytes) + " " + n(p.residentPages);
        for (int field = 25; field <= 52; ++field) text += " 0";
        return text + "\n";
    }

    static std::string status(const Process& p) {
        auto n = [](auto value) { return std::to_string(value); };
        const char* states[] = {"R (running)", "S (sleeping)", "D (disk sleep)", "Z (zombie)"};
        const char* state = p.state == 'R' ? states[0] : p.state == 'D' ? states[2] : p.state == 'Z' ? states[3] : states[1];
        std::string text = "Name:\t" + p.name + "\nUmask:\t0022\nState:\t" + state + "\nTgid:\t1\nPPid:\t" + n(p.ppid) +
                           "\nUid:\t" + n(p.uid) + "\t" + n(p.uid) + "\t" + n(p.uid) + "\t" + n(p.uid) + "\n";
        if (p.virtualBytes > 0) {
            text += "VmSize:\t" + n(p.virtualBytes / 1024) + " kB\nVmRSS:\t" + n(p.residentPages * 4) +
                    " kB\nRssAnon:\t" + n(p.anonymousKB) + " kB\nVmSwap:\t" + n(p.swappedKB) + " kB\n";
        }
        return text + "Threads:\t" + n(p.otherThreads.size() + 1) + "\n";
    }

    TempFolder folder_;
};

}  // namespace norvo::testing

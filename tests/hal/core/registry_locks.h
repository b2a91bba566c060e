// Who holds the record locks on a machine's registry object, as the kernel lists them.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelt_test {

// One record lock on the registry object: the process whose descriptor carries it and its bytes
// (first to last).
struct RegistryLock {
    pid_t pid;
    bool write;
    long long first;
    long long last;
};

// Every record lock on the object /dev/shm/<shmName>, found through each process's descriptors
// of the object (/proc/PID/fdinfo lists the locks a descriptor carries). The library's locks are
// open-file-description locks, whose holder fcntl(F_GETLK) does not report (its l_pid is -1).
// A description shared by two processes (a fork's) is listed under both; a lock that one process
// reaches through several descriptors (the library keeps two of its description) is listed once.
inline std::vector<RegistryLock> RegistryLocks(const std::string &shmName) {
    std::vector<RegistryLock> locks;
    struct stat object = {};
    if (stat(("/dev/shm/" + shmName).c_str(), &object) != 0)
        return locks;
    DIR *processes = opendir("/proc");
    if (processes == nullptr)
        return locks;
    while (const dirent *process = readdir(processes)) {
        char *end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        const std::string base = std::string("/proc/") + process->d_name;
        DIR *fds = opendir((base + "/fd").c_str());
        if (fds == nullptr)
            continue;
        while (const dirent *fd = readdir(fds)) {
            if (fd->d_name[0] == '.')
                continue;
            struct stat file = {};
            if (stat((base + "/fd/" + fd->d_name).c_str(), &file) != 0 ||
                file.st_ino != object.st_ino || file.st_dev != object.st_dev)
                continue;
            // "lock:\t1: OFDLCK  ADVISORY  WRITE -1 00:1a:5 8 11" (or "... 8 EOF").
            std::ifstream info(base + "/fdinfo/" + fd->d_name);
            for (std::string line; std::getline(info, line);) {
                if (line.rfind("lock:", 0) != 0)
                    continue;
                std::istringstream fields(line.substr(5));
                std::string id, kind, mode, access, lockPid, inode, first, last;
                fields >> id >> kind >> mode >> access >> lockPid >> inode >> first >> last;
                if (first.empty() || last.empty())
                    continue;
                const RegistryLock lock = {static_cast<pid_t>(pid), access == "WRITE",
                                           std::atoll(first.c_str()),
                                           last == "EOF" ? -1 : std::atoll(last.c_str())};
                bool listed = false;
                for (const RegistryLock &other : locks)
                    listed = listed || (other.pid == lock.pid && other.write == lock.write &&
                                        other.first == lock.first && other.last == lock.last);
                if (!listed)
                    locks.push_back(lock);
            }
        }
        closedir(fds);
    }
    closedir(processes);
    return locks;
}

// The processes holding a lock that overlaps the bytes [offset, offset + length), in the order
// found.
inline std::vector<pid_t> LockHolders(const std::vector<RegistryLock> &locks, long long offset,
                                      long long length) {
    std::vector<pid_t> holders;
    for (const RegistryLock &lock : locks)
        if (lock.first < offset + length && (lock.last < 0 || lock.last >= offset))
            holders.push_back(lock.pid);
    return holders;
}

} // namespace kelt_test

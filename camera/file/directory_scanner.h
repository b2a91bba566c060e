// DirectoryScanner: the name-ordered list of BMP files of a directory, and the shared file-name
// pattern.
#pragma once

#include <dirent.h>
#include <string>

namespace ZEM {

// Lists the regular files of one directory whose names match the
// process-wide file-name pattern, sorted by alphasort, and hands out their
// paths in turn, wrapping round after the last.
//
// The file-name pattern is one compiled regular expression for the whole
// process, shared by every scanner; it is empty (matching nothing) until the
// first setFileRegex. It has its own lock, held while it is replaced and
// while a scan filters entries with it.
//
// Reentrant: one scanner is used under its owner's lock.
class DirectoryScanner {
public:
    explicit DirectoryScanner(std::string directory);
    ~DirectoryScanner();

    DirectoryScanner(const DirectoryScanner &) = delete;
    DirectoryScanner &operator=(const DirectoryScanner &) = delete;

    // Scans directory with the current pattern and makes it the scanner's.
    // Fails with "DirectoryScanner::changeDir: <strerror> : <directory>" when
    // the directory cannot be read, and with "DirectoryScanner::changeDir: no
    // matching entries found"; either failure leaves the list empty.
    void changeDir(const std::string &directory);

    // The next file's path (directory + "/" + name), wrapping round.
    std::string getNextFilePath();

    // Makes pattern + "\.(bmp|BMP)$" (POSIX extended) the process-wide
    // pattern and rescans the scanner's directory.
    void setFileRegex(const std::string &pattern);

    // The process-wide pattern as setFileRegex made it (suffix included), and
    // making such a pattern the process-wide one again, without a rescan: a
    // change that is refused gives the pattern back.
    static std::string fileRegex();
    static void restoreFileRegex(const std::string &expression);

    const std::string &directory() const { return directory_; }
    int count() const { return count_; }
    void resetNextIndex() { nextIndex_ = 0; }

private:
    void releaseList();

    std::string directory_;
    // The scandir result: count_ entries, each and the array owned here.
    struct dirent **entries_ = nullptr;
    int count_ = 0;
    int nextIndex_ = -1;
};

} // namespace ZEM

// DirectoryScanner: the name-ordered list of BMP files of a directory, and the shared file-name
// pattern.
#include "file/directory_scanner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex.h>
#include <stdexcept>

namespace ZEM {

namespace {

// Appended to every pattern: only BMP files, matched at the end of the name.
constexpr const char *kBmpSuffix = "\\.(bmp|BMP)$";

// The process-wide file-name pattern. Never destroyed, so that a scan on
// another thread during process exit finds it intact.
class FileNamePattern {
public:
    static FileNamePattern &Instance() {
        static FileNamePattern *const pattern = new FileNamePattern;
        return *pattern;
    }

    // Compiles expression and, when it compiles, replaces the pattern.
    void Replace(const std::string &expression) {
        regex_t compiled;
        if (regcomp(&compiled, expression.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
            throw std::runtime_error("DirectoryScanner::setFileRegex: " + expression);
        std::lock_guard<std::mutex> guard(mutex_);
        if (compiled_)
            regfree(&regex_);
        regex_ = compiled;
        compiled_ = true;
        expression_ = expression;
    }

    std::string Expression() {
        std::lock_guard<std::mutex> guard(mutex_);
        return expression_;
    }

    // The guard held by a scan while its filter runs.
    std::mutex &Mutex() { return mutex_; }

    // Called by scandir with Mutex() held.
    bool MatchesLocked(const char *name) const {
        return compiled_ && regexec(&regex_, name, 0, nullptr, 0) == 0;
    }

private:
    std::mutex mutex_; // guards regex_, compiled_ and expression_
    regex_t regex_;
    bool compiled_ = false;
    std::string expression_;
};

int AcceptEntry(const struct dirent *entry) {
    // Only entries the listing reports as regular files; unknown types are skipped.
    return entry->d_type == DT_REG && FileNamePattern::Instance().MatchesLocked(entry->d_name);
}

} // namespace

DirectoryScanner::DirectoryScanner(std::string directory) : directory_(std::move(directory)) {}

DirectoryScanner::~DirectoryScanner() { releaseList(); }

void DirectoryScanner::releaseList() {
    for (int i = 0; i < count_; ++i)
        std::free(entries_[i]);
    std::free(entries_);
    entries_ = nullptr;
    count_ = 0;
}

void DirectoryScanner::changeDir(const std::string &directory) {
    nextIndex_ = 0;
    releaseList();
    directory_ = directory;

    struct dirent **entries = nullptr;
    int found;
    int error = 0;
    {
        FileNamePattern &pattern = FileNamePattern::Instance();
        std::lock_guard<std::mutex> guard(pattern.Mutex());
        found = scandir(directory_.c_str(), &entries, AcceptEntry, alphasort);
        if (found < 0)
            error = errno;
    }
    if (found < 0) {
        char reason[256];
        const char *described = strerror_r(error, reason, sizeof reason);
        throw std::runtime_error(std::string("DirectoryScanner::changeDir: ") + described + " : " +
                                 directory_);
    }
    entries_ = entries;
    count_ = found;
    if (count_ == 0)
        throw std::runtime_error("DirectoryScanner::changeDir: no matching entries found");
}

std::string DirectoryScanner::getNextFilePath() {
    if (count_ == 0)
        throw std::runtime_error("DirectoryScanner::getNextFilePath: no matching entries");
    if (nextIndex_ < 0 || nextIndex_ >= count_)
        nextIndex_ = 0;
    return directory_ + "/" + entries_[nextIndex_++]->d_name;
}

void DirectoryScanner::setFileRegex(const std::string &pattern) {
    FileNamePattern::Instance().Replace(pattern + kBmpSuffix);
    changeDir(directory_);
}

std::string DirectoryScanner::fileRegex() { return FileNamePattern::Instance().Expression(); }

void DirectoryScanner::restoreFileRegex(const std::string &expression) {
    FileNamePattern::Instance().Replace(expression);
}

} // namespace ZEM

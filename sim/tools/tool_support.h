// What the command-line tools of the virtual controller share: number arguments, a list of
// valid names for error messages, and the check that a directory is a virtual machine before
// a tool opens or removes it.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "keltsim.h"

namespace keltsim::tools {

// An unsigned number in decimal, hexadecimal (0x...) or octal (0...), at most `max`. `what`
// names the argument in the error ("board", "address", ...).
inline uint64_t parse_number(const std::string &text, const std::string &what,
                             uint64_t max = 0xFFFFFFFFull) {
    const std::string bad =
        what + " must be a number from 0 to " + std::to_string(max) + ", not \"" + text + "\"";
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        throw std::invalid_argument(bad);
    }
    size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(text, &used, 0);
    } catch (const std::exception &) {
        throw std::invalid_argument(bad);
    }
    if (used != text.size() || value > max)
        throw std::invalid_argument(bad);
    return value;
}

inline int parse_board(const std::string &text) {
    return static_cast<int>(parse_number(text, "BOARD", kMaxBoards - 1));
}

// "a, b or c"
inline std::string list_of(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += i + 1 == names.size() ? " or " : ", ";
        out += names[i];
    }
    return out;
}

inline std::vector<std::string> model_names() {
    std::vector<std::string> names;
    for (int code = 1; code <= 14; ++code)
        names.push_back(model_name(static_cast<Model>(code)));
    return names;
}

// The entries a machine directory holds: its configuration, the shared state, the sysfs tree,
// the owner of a private machine and the state files of the devices (*.state).
inline bool is_machine_entry(const std::string &name) {
    if (name == "machine.conf" || name == "state" || name == "sys" || name == "owner")
        return true;
    const std::string suffix = ".state";
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Throws unless `dir` is a virtual machine: a directory with a `state` file, or one prepared
// by hand with a `machine.conf`. Keeps the tools from writing a machine into, or removing,
// an ordinary directory given by mistake.
inline void require_machine_dir(const std::string &dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        throw std::runtime_error(dir + ": " + std::strerror(errno) +
                                 " (make a machine with: keltsim create DIR --board MODEL)");
    }
    if (!S_ISDIR(st.st_mode))
        throw std::runtime_error(dir + " is not a directory");
    struct stat entry {};
    const bool has_state = ::lstat((dir + "/state").c_str(), &entry) == 0 && S_ISREG(entry.st_mode);
    const bool has_config =
        ::lstat((dir + "/machine.conf").c_str(), &entry) == 0 && S_ISREG(entry.st_mode);
    if (!has_state && !has_config) {
        throw std::runtime_error(dir +
                                 " is not a virtual machine (it has no state or machine.conf; make "
                                 "one with: keltsim create DIR --board MODEL)");
    }
}

// Throws unless `dir` is a machine that holds nothing but a machine's own entries, so that
// removing it cannot take anything else with it.
inline void require_removable_machine_dir(const std::string &dir) {
    require_machine_dir(dir);
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (!is_machine_entry(name)) {
            throw std::runtime_error(dir + " holds " + name +
                                     ", which is not part of a virtual machine; nothing removed");
        }
    }
    if (ec)
        throw std::runtime_error("cannot list " + dir + ": " + ec.message());
}

// Opens the machine in `dir` after checking that it is one.
inline Machine open_machine(const std::string &dir) {
    require_machine_dir(dir);
    return Machine::open(dir);
}

// Messages of the sim's own errors start with "keltsim: "; a tool prints its own name once.
inline std::string without_prefix(const std::string &message) {
    const std::string prefix = "keltsim: ";
    return message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : message;
}

// A usage error: the tool prints the message and its usage text and exits with status 2.
struct UsageError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A tool's main: run(arguments after the tool's name) gives the exit status. A UsageError prints
// "TOOL: message" and the usage text (status 2), any other error "TOOL: message" (status 1).
template <typename Run>
int run_tool(const char *tool, const char *usage, int argc, char **argv, Run run) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError &e) {
        std::fprintf(stderr, "%s: %s\n%s", tool, e.what(), usage);
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", tool, without_prefix(e.what()).c_str());
        return 1;
    }
}

inline bool is_help(const std::vector<std::string> &args) {
    return !args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help");
}

} // namespace keltsim::tools

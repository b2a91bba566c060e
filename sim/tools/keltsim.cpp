// keltsim: sets up a virtual controller machine, shows its log and posts stimuli.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "keltsim.h"
#include "machine_ops.h"
#include "tool_support.h"
#include "units/keltsim_watchdog.h"

namespace {

// This text is printed for help and handed to run_tool together with run.
const char kUsage[] =
    "usage: keltsim COMMAND DIR [ARGS]\n"
    "  create DIR [--board MODEL]... [--config FILE]  new machine in DIR (made if missing; an\n"
    "                                        existing DIR must be empty); one board at least\n"
    "  destroy DIR                           remove the machine and its registry objects\n"
    "                                        (refused for a directory that is not a machine)\n"
    "  show DIR                              boards, FPGA identities, registry names\n"
    "  log DIR [SINCE]                       requests the driver received (the newest 4096)\n"
    "  log DIR --summary                     the same, counted by board and kind\n"
    "  set DIR BOARD ADDRESS SELECT VALUE    set an FPGA register\n"
    "  get DIR BOARD ADDRESS SELECT          print an FPGA register\n"
    "  block DIR BOARD ADDRESS [off]         reads of ADDRESS wait for events\n"
    "  event DIR BOARD ADDRESS VALUE         post an event to ADDRESS\n"
    "  unplug DIR BOARD | plug DIR BOARD     remove or restore a board\n"
    "  watchdog DIR BOARD                    the board's watchdog (a due expiry happens now)\n"
    "BOARD is the board's index (0 for the first --board); numbers may be written 0x...\n"
    "models: kelt kelt2 drc0 kelt2_cl tqxm torian pcie_cl kelt5 kelt5_cl veldan wkrt3 drn2 oz "
    "tqxm2\n"
    "Run a program on the machine with KELTSIM_DIR=DIR LD_PRELOAD=<build>/lib/libkeltsim.so.\n";

using keltsim::tools::parse_board;
using keltsim::tools::parse_number;
using keltsim::tools::UsageError;

// Any error, such as a missing directory, counts as not empty.
bool is_empty_dir(const std::string &dir) {
    std::error_code ec;
    return std::filesystem::is_empty(dir, ec) && !ec;
}

int create(const std::string &dir, const std::vector<std::string> &args) {
    std::vector<keltsim::BoardSpec> boards;
    for (size_t i = 0; i < args.size(); ++i) {
        // A --board or --config with no following argument is not consumed and ends in the
        // unexpected-argument error.
        if (args[i] == "--board" && i + 1 < args.size()) {
            keltsim::Model model;
            if (!keltsim::model_from_name(args[++i], &model)) {
                throw std::invalid_argument("unknown model \"" + args[i] + "\"; the models are " +
                                            keltsim::tools::list_of(keltsim::tools::model_names()));
            }
            boards.push_back(keltsim::BoardSpec::of(model));
        } else if (args[i] == "--config" && i + 1 < args.size()) {
            std::ifstream in(args[++i]);
            if (!in)
                throw std::runtime_error("cannot read " + args[i]);
            std::stringstream text;
            text << in.rdbuf();
            // A config file may add several boards, placed where --config stands among the --board
            // options, so board indices follow the command-line order.
            for (const auto &b : keltsim::parse_config(text.str()))
                boards.push_back(b);
        } else {
            throw UsageError("create: unexpected argument \"" + args[i] + "\"");
        }
    }
    if (boards.empty()) {
        throw UsageError(
            "create: a machine needs one board at least (--board MODEL or --config FILE)");
    }
    // mkdir creates only the last path element. An existing directory is accepted only when empty.
    if (mkdir(dir.c_str(), 0755) != 0) {
        if (errno != EEXIST)
            throw std::runtime_error("cannot create " + dir + ": " + std::strerror(errno));
        if (!is_empty_dir(dir)) {
            throw std::runtime_error(dir +
                                     " exists and is not empty; a machine needs a new or empty "
                                     "directory");
        }
    }
    // Boards are added one by one after creation, so board i is the i-th listed.
    keltsim::Machine m = keltsim::Machine::create(dir);
    for (const auto &b : boards)
        m.add_board(b);
    std::printf("machine %s with %d board(s)\n", dir.c_str(), m.board_count());
    return 0;
}

// Versions as the FPGA's identification register holds them: decimal digits MMmmbbrr.
std::string fpga_version_text(uint32_t v) {
    return std::to_string(v / 1000000) + "." + std::to_string(v / 10000 % 100) + "." +
           std::to_string(v / 100 % 100) + "." + std::to_string(v % 100);
}

void show(const keltsim::Machine &m) {
    for (int b = 0; b < keltsim::kMaxBoards; ++b) {
        keltsim::BoardSpec s;
        try {
            // Indices without a board throw and are skipped, so only indices holding a board are
            // listed.
            s = m.board(b);
        } catch (const std::runtime_error &) {
            continue;
        }
        // The identification registers as a program reads them now (a stimulus may have set them
        // since the machine was made).
        const uint32_t version =
            m.get_register(b, keltsim::kFpgaIdAddress, keltsim::kFpgaVersionSelect);
        const uint32_t date = m.get_register(b, keltsim::kFpgaIdAddress, keltsim::kFpgaDateSelect);
        const uint32_t features =
            m.get_register(b, keltsim::kFpgaIdAddress, keltsim::kFpgaFeatureSelect);
        std::printf("board %d: %s %s code %u, %u-word packets, driver \"%s\", FPGA %s (%u) date %u "
                    "features 0x%x\n",
                    b, keltsim::model_name(s.model), m.device_file(b).c_str(), s.hardware_code,
                    s.packet_words, s.driver_version.c_str(), fpga_version_text(version).c_str(),
                    version, date, features);
    }
    std::printf("registry: %s %s\n", m.registry_shm_name().c_str(), m.registry_sem_name().c_str());
}

// What the driver received, counted per board and kind of request: what a reader of a demo
// wants to know, where the raw log has thousands of lines.
void log_summary(const keltsim::Machine &m) {
    struct Counts {
        // One slot per Op from 0 through Event. Logged ops beyond Event are skipped below rather
        // than counted out of range.
        unsigned long requests[static_cast<size_t>(keltsim::Op::Event) + 1] = {};
        unsigned long failed[static_cast<size_t>(keltsim::Op::Event) + 1] = {};
        std::set<pid_t> processes;
    };
    // Boards print in ascending key order.
    std::map<int, Counts> boards; // kAnyBoard: registry requests
    unsigned long total = 0;
    // A start of 0 takes every kept entry, so the total is at most the newest 4096.
    for (const auto &e : m.log(0)) {
        // Registry requests share the kAnyBoard key and print as the registry names line.
        Counts &c = boards[e.board];
        const auto op = static_cast<size_t>(e.op);
        if (op >= std::size(c.requests))
            continue;
        ++c.requests[op];
        if (e.error != 0)
            ++c.failed[op];
        // A set keeps each pid once, so the count is of distinct processes.
        c.processes.insert(e.pid);
        ++total;
    }
    std::printf("%lu requests logged (the newest 4096 are kept)\n", total);
    for (const auto &[board, c] : boards) {
        if (board == keltsim::kAnyBoard) {
            std::printf("  registry names:");
        } else {
            std::printf("  board %d", board);
            // A board whose model cannot be read is printed without its model name.
            try {
                std::printf(" (%s)", keltsim::model_name(m.board(board).model));
            } catch (const std::runtime_error &) {
            }
            std::printf(":");
        }
        // The first count follows a space and later ones a comma.
        const char *separator = " ";
        for (size_t op = 0; op < std::size(c.requests); ++op) {
            if (c.requests[op] == 0)
                continue;
            std::printf("%s%lu %s", separator, c.requests[op],
                        keltsim::op_name(static_cast<keltsim::Op>(op)));
            if (c.failed[op] != 0)
                std::printf(" (%lu failed)", c.failed[op]);
            separator = ", ";
        }
        std::printf(" from %zu process(es)\n", c.processes.size());
    }
}

void print_watchdog(const keltsim::WatchdogSim::State &w) {
    // An expiry is reported in addition to the armed or off line.
    if (w.expired)
        std::printf("expired now (see the log)\n");
    if (w.armed)
        std::printf("armed: %s after %u ms, %lld ms left\n",
                    w.multiplexer ? "multiplexer outputs to default" : "cold reset", w.timeout_ms,
                    static_cast<long long>(w.left_ms > 0 ? w.left_ms : 0));
    else
        std::printf("off\n");
    std::printf("fired flag: %d\n", w.fired ? 1 : 0);
}

int run(const std::vector<std::string> &a) {
    // Help is checked before the argument count, so it needs no DIR.
    if (keltsim::tools::is_help(a)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (a.size() < 2)
        throw UsageError(a.empty() ? "no command given" : "no DIR given");
    const std::string &cmd = a[0];
    const std::string &dir = a[1];
    std::vector<std::string> rest(a.begin() + 2, a.end());
    // create runs before any machine is opened, since DIR holds none yet.
    if (cmd == "create")
        return create(dir, rest);
    if (cmd == "destroy" && rest.empty()) {
        // The check runs before anything is removed, so a directory that is not a machine is left
        // alone.
        keltsim::tools::require_removable_machine_dir(dir);
        keltsim::Machine::destroy(dir);
        return 0;
    }
    static const char *const kCommands[] = {"show",  "log",    "set",  "get",     "block",
                                            "event", "unplug", "plug", "watchdog"};
    bool known = false;
    for (const char *c : kCommands)
        known = known || cmd == c;
    // destroy with extra arguments passes this check, opens the machine and then fails as wrong
    // arguments.
    if (!known && cmd != "destroy") {
        throw UsageError("unknown command \"" + cmd +
                         "\"; the commands are create, destroy, show, log, set, get, block, event, "
                         "unplug, plug and watchdog");
    }
    // Unknown commands are rejected before the machine is opened. A wrong argument count is found
    // only afterwards.
    keltsim::Machine m = keltsim::tools::open_machine(dir);
    if (cmd == "show" && rest.empty()) {
        show(m);
    } else if (cmd == "log" && rest.size() == 1 && rest[0] == "--summary") {
        log_summary(m);
    } else if (cmd == "log" && rest.size() <= 1) {
        // SINCE may use the full 64-bit range; the other numbers use parse_number's default limit.
        uint64_t since = rest.empty() ? 0 : parse_number(rest[0], "SINCE", UINT64_MAX);
        for (const auto &e : m.log(since))
            std::printf("%s\n", keltsim::to_string(e).c_str());
    } else if (cmd == "set" && rest.size() == 4) {
        m.set_register(parse_board(rest[0]), parse_number(rest[1], "ADDRESS"),
                       parse_number(rest[2], "SELECT"), parse_number(rest[3], "VALUE"));
    } else if (cmd == "get" && rest.size() == 3) {
        std::printf("0x%08x\n",
                    m.get_register(parse_board(rest[0]), parse_number(rest[1], "ADDRESS"),
                                   parse_number(rest[2], "SELECT")));
    } else if (cmd == "block" && (rest.size() == 2 || (rest.size() == 3 && rest[2] == "off"))) {
        // Two arguments turn blocking on; a third argument "off" turns it off.
        m.set_blocking(parse_board(rest[0]), parse_number(rest[1], "ADDRESS"), rest.size() == 2);
    } else if (cmd == "event" && rest.size() == 3) {
        m.post_event(parse_board(rest[0]), parse_number(rest[1], "ADDRESS"),
                     parse_number(rest[2], "VALUE"));
    } else if (cmd == "unplug" && rest.size() == 1) {
        m.unplug(parse_board(rest[0]));
    } else if (cmd == "plug" && rest.size() == 1) {
        m.plug(parse_board(rest[0]));
    } else if (cmd == "watchdog" && rest.size() == 1) {
        // Polling is what makes a due expiry happen now.
        print_watchdog(keltsim::WatchdogSim(m).poll(parse_board(rest[0])));
    } else {
        throw UsageError(cmd + ": wrong arguments");
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Dispatch is in run; run_tool gets the tool name, usage text and arguments.
    return keltsim::tools::run_tool("keltsim", kUsage, argc, argv, run);
}

// The test-side machine API: boards, registers, events, faults, log and registry names.
#include "keltsim.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "board_models.h"
#include "fpga.h"
#include "machine_ops.h"
#include "machine_state.h"

namespace keltsim {

namespace {

// Every failure raised in this file is a std::runtime_error whose message starts with "keltsim: ".
[[noreturn]] void fail(const std::string &what) { throw std::runtime_error("keltsim: " + what); }

std::string devices_path(const std::string &dir) { return dir + "/sys/devices"; }
std::string unloaded_driver_path(const std::string &dir) { return dir + "/sys/keltdrv.unloaded"; }

// Where the class directory of the driver is now (moved aside while the driver is "unloaded").
std::string current_driver_path(const MachineState *s, const std::string &dir) {
    // The driver's class directory sits at one of two paths depending on driver_unloaded, so
    // entries have to be linked and unlinked in whichever one is current.
    return s->driver_unloaded ? unloaded_driver_path(dir) : sysfs_driver_path(dir);
}

void link_entry(const MachineState *s, const std::string &dir, const char *entry) {
    std::string target = devices_path(dir) + "/" + entry;
    std::string link = current_driver_path(s, dir) + "/" + entry;
    // EEXIST is tolerated, so plugging a board whose link already exists succeeds without change.
    if (symlink(target.c_str(), link.c_str()) != 0 && errno != EEXIST) {
        fail("cannot create " + link + ": " + std::strerror(errno));
    }
}

void unlink_entry(const MachineState *s, const std::string &dir, const char *entry) {
    // The result is ignored, so removing a link that is already gone, such as on a board that was
    // unplugged, is not an error.
    unlink((current_driver_path(s, dir) + "/" + entry).c_str());
}

bool valid_entry(const std::string &name) {
    // The name becomes a directory, a symlink and /dev/<entry>, so path separators and the dot
    // names are refused. The strict "<" leaves room for the terminator in the kEntryName-sized
    // record field.
    return !name.empty() && name.size() < static_cast<size_t>(kEntryName) && name != "." &&
           name != ".." && name.find('/') == std::string::npos;
}

// The reverse of the record filling in add_board_to; it serves both board() and the rewrite of
// machine.conf.
BoardSpec spec_of(const BoardRecord &b) {
    BoardSpec spec;
    spec.model = static_cast<Model>(b.model);
    spec.hardware_code = b.hardware_code;
    spec.packet_words = b.packet_words;
    spec.entry = b.entry;
    spec.driver_version = b.driver_version;
    spec.driver_date = b.driver_date;
    spec.fpga_version = b.fpga_version;
    spec.fpga_date_code = b.fpga_date_code;
    spec.fpga_features = b.fpga_features;
    return spec;
}

LogEntry entry_of(const LogRecord &r) {
    LogEntry e;
    e.seq = r.seq;
    e.pid = r.pid;
    e.op = static_cast<Op>(r.op);
    e.board = r.board;
    e.bytes.assign(r.bytes, r.bytes + r.byte_count);
    e.length = r.length;
    e.address = r.address;
    e.select = r.select;
    e.value = r.value;
    e.extra_word = r.extra_word;
    e.timeout_ms = r.timeout_ms;
    e.command_length = r.command_length;
    e.command_word = r.command_word;
    e.restart = r.restart != 0;
    e.device_id = r.device_id;
    e.request = static_cast<unsigned long>(r.request);
    e.ioctl_nr = r.ioctl_nr;
    // strnlen caps the scan at kLogName, so a name that fills the whole field without a terminator
    // still converts.
    e.name = std::string(r.name, strnlen(r.name, kLogName));
    e.private_name = std::string(r.private_name, strnlen(r.private_name, kLogName));
    e.flags = r.flags;
    e.mode = r.mode;
    e.umask = r.umask;
    e.result = r.result;
    e.error = r.error;
    return e;
}

// Signal 0 only probes. EPERM means the process exists but belongs to another user, so it still
// counts as alive.
bool process_alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

uint32_t parse_number(const std::string &text, const std::string &line) {
    try {
        size_t used = 0;
        // Base 0 takes decimal, 0x hex and leading-zero octal: "0x10" gives 16 and "010" gives 8.
        // The used check refuses trailing text such as "12abc", and the upper bound keeps the
        // value within 32 bits where unsigned long is wider.
        unsigned long v = std::stoul(text, &used, 0);
        if (used != text.size() || v > 0xFFFFFFFFul)
            throw std::invalid_argument(text);
        return static_cast<uint32_t>(v);
    } catch (const std::exception &) {
        // Catches both stoul's own errors and the invalid_argument thrown above, so every bad
        // number gets the same machine.conf message.
        fail("machine.conf: bad number \"" + text + "\" in: " + line);
    }
}

// Splits at blanks; double quotes keep blanks inside a value.
std::vector<std::string> split_words(const std::string &line) {
    std::vector<std::string> words;
    std::string cur;
    // quoted toggles at each double quote and the quotes themselves are dropped. any lets an empty
    // quoted value count as a word: `driver="1.1 beta" x` gives [driver=1.1 beta, x], and `a ""`
    // gives [a, ""].
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (any)
                words.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    // An odd number of quotes on a line is refused rather than running the value to the end of the
    // line.
    if (quoted)
        fail("machine.conf: unbalanced quote in: " + line);
    if (any)
        words.push_back(cur);
    return words;
}

} // namespace

// --- Names --------------------------------------------------------------------------------------

const char *model_name(Model model) {
    const ModelInfo *m = find_model(model);
    // Models absent from the table print as "unknown", so format_config writes a line that
    // model_from_name will not read back.
    return m != nullptr ? m->name : "unknown";
}

bool model_from_name(const std::string &name, Model *model) {
    const ModelInfo *m = find_model(name.c_str());
    if (m == nullptr)
        return false;
    *model = m->model;
    return true;
}

const char *op_name(Op op) {
    switch (op) {
    case Op::Open:
        return "open";
    case Op::Close:
        return "close";
    case Op::Write:
        return "write";
    case Op::Read:
        return "read";
    case Op::Ioctl:
        return "ioctl";
    case Op::ShmOpen:
        return "shm_open";
    case Op::ShmUnlink:
        return "shm_unlink";
    case Op::SemOpen:
        return "sem_open";
    case Op::SemUnlink:
        return "sem_unlink";
    case Op::Event:
        return "event";
    case Op::List:
        return "list";
    }
    return "?";
}

BoardSpec BoardSpec::of(Model model) {
    const ModelInfo *m = find_model(model);
    if (m == nullptr)
        fail("unknown board model " + std::to_string(static_cast<int>(model)));
    BoardSpec spec;
    spec.model = model;
    // The hardware code defaults to the model's enum value. Entry and driver strings stay empty,
    // so add_board_to later picks "keltdrv<index>".
    spec.hardware_code = static_cast<uint8_t>(model);
    spec.packet_words = m->packet_words;
    spec.fpga_version = m->fpga_version;
    spec.fpga_features = m->fpga_features;
    return spec;
}

std::string to_string(const LogEntry &e) {
    char head[96];
    std::snprintf(head, sizeof head, "#%llu pid %d %s", static_cast<unsigned long long>(e.seq),
                  static_cast<int>(e.pid), op_name(e.op));
    std::ostringstream out;
    out << head;
    // The board field is left out for entries of no particular board. A close on board 1 prints as
    // "#5 pid 100 close board 1 -> 0".
    if (e.board != kAnyBoard)
        out << " board " << e.board;
    char buf[256];
    switch (e.op) {
    case Op::Write:
        std::snprintf(buf, sizeof buf,
                      " len %zu address 0x%08x select 0x%x value 0x%08x extra 0x%x", e.length,
                      e.address, e.select, e.value, e.extra_word);
        out << buf;
        break;
    case Op::Read:
        std::snprintf(buf, sizeof buf,
                      " len %zu id %d cmdlen %u timeout %u address 0x%08x command 0x%08x select "
                      "0x%x%s value 0x%08x",
                      e.length, e.device_id, e.command_length, e.timeout_ms, e.address,
                      e.command_word, e.select, e.restart ? " restart" : "", e.value);
        out << buf;
        break;
    case Op::Ioctl:
        std::snprintf(buf, sizeof buf, " nr %d request 0x%08lx", e.ioctl_nr, e.request);
        out << buf;
        if (e.device_id >= 0)
            out << " id " << e.device_id;
        break;
    case Op::Close:
        break;
    case Op::Event:
        out << " \"" << e.name << "\"";
        // Events carry only their name: the early return skips the " -> result" tail that every
        // other op gets.
        return out.str(); // no request, no answer
    // The remaining ops (open, shm_open, shm_unlink, sem_open, sem_unlink, list) print their name,
    // any private name, and flags and mode in octal.
    default:
        out << " \"" << e.name << "\"";
        if (!e.private_name.empty())
            out << " as \"" << e.private_name << "\"";
        std::snprintf(buf, sizeof buf, " flags 0%o mode 0%o", static_cast<unsigned>(e.flags),
                      static_cast<unsigned>(e.mode));
        out << buf;
        break;
    }
    out << " -> " << e.result;
    // errno text is appended only when an error was recorded.
    if (e.error != 0)
        out << " (" << std::strerror(e.error) << ")";
    return out.str();
}

// --- Board set-up -------------------------------------------------------------------------------

int add_board_to(MachineState *s, const std::string &dir, const BoardSpec &spec) {
    // The packet-word count is checked before the lock is taken; both defaults and words= values
    // pass through here.
    if (spec.packet_words != 3 && spec.packet_words != 4)
        fail("packet words must be 3 or 4");
    StateLock lock(s);
    int index = -1;
    // Takes the lowest unused slot. Unplugging leaves used set, so an unplugged board keeps its
    // index and its slot.
    for (int b = 0; b < kStateBoards; ++b) {
        if (!s->boards[b].used) {
            index = b;
            break;
        }
    }
    if (index < 0)
        fail("no room for another board");
    // The default entry follows the slot, so slot 2 becomes "keltdrv2". The uniqueness check below
    // also counts unplugged boards.
    std::string entry = spec.entry.empty() ? "keltdrv" + std::to_string(index) : spec.entry;
    if (!valid_entry(entry))
        fail("invalid sysfs entry name \"" + entry + "\"");
    for (const BoardRecord &b : s->boards) {
        if (b.used && entry == b.entry)
            fail("sysfs entry \"" + entry + "\" is taken");
    }
    std::string device_dir = devices_path(dir) + "/" + entry;
    if (!make_dir(devices_path(dir), 0755) || !make_dir(device_dir, 0755)) {
        fail("cannot create " + device_dir + ": " + std::strerror(errno));
    }

    BoardRecord &b = s->boards[index];
    // The slot's record is cleared first, so no field from an earlier occupant survives.
    b = BoardRecord{};
    b.model = static_cast<uint8_t>(spec.model);
    b.hardware_code = spec.hardware_code;
    b.packet_words = static_cast<uint8_t>(spec.packet_words);
    b.fpga_version = spec.fpga_version;
    b.fpga_date_code = spec.fpga_date_code;
    b.fpga_features = spec.fpga_features;
    std::snprintf(b.entry, sizeof b.entry, "%s", entry.c_str());
    std::snprintf(b.driver_version, sizeof b.driver_version, "%s", spec.driver_version.c_str());
    std::snprintf(b.driver_date, sizeof b.driver_date, "%s", spec.driver_date.c_str());
    // Registers are stored in order: empty module slots, then the empty attachment, then the
    // model's presets, then the three FPGA identity selects. The spec's FPGA values are therefore
    // the last ones written for those selects.
    if (const ModelInfo *m = find_model(spec.model)) {
        // Empty slots, nothing attached, then what the model's devices report from the start.
        for (unsigned j = 0; j < m->module_slots; ++j) {
            store_register(s, index, module_id_register(m->first_slot + j), kMakeUpSelect,
                           static_cast<uint32_t>(IoModule::Empty));
        }
        if (m->attachment != Attachment::None) {
            const uint32_t nothing =
                m->attachment == Attachment::TwoPorts ? (kEmptyPort << 8) | kEmptyPort : 0;
            store_register(s, index, kAttachmentRegister, kMakeUpSelect, nothing);
        }
        for (size_t i = 0; i < m->preset_count; ++i) {
            store_register(s, index, m->presets[i].address, m->presets[i].select,
                           m->presets[i].value);
        }
    }
    store_register(s, index, kFpgaIdAddress, kFpgaVersionSelect, spec.fpga_version);
    store_register(s, index, kFpgaIdAddress, kFpgaDateSelect, spec.fpga_date_code);
    store_register(s, index, kFpgaIdAddress, kFpgaFeatureSelect, spec.fpga_features);
    b.present = 1;
    b.used = 1;
    // The record is marked present and used before the sysfs link is made in the current driver
    // directory.
    link_entry(s, dir, b.entry);
    return index;
}

std::vector<BoardSpec> parse_config(const std::string &text) {
    std::vector<BoardSpec> boards;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // '#' starts a comment anywhere on the line, even inside quotes, because it is cut off
        // before words are split.
        if (size_t hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::vector<std::string> words = split_words(line);
        if (words.empty())
            continue;
        if (words[0] != "board" || words.size() < 2)
            fail("machine.conf: expected \"board <model>\": " + line);
        Model model;
        if (!model_from_name(words[1], &model))
            fail("machine.conf: unknown model \"" + words[1] + "\"");
        BoardSpec spec = BoardSpec::of(model);
        // Keys are applied in order, so a repeated key keeps its last value. code= is cut to 8
        // bits, so code=300 becomes 44; words= is range-checked only later, in add_board_to.
        for (size_t i = 2; i < words.size(); ++i) {
            size_t eq = words[i].find('=');
            if (eq == std::string::npos)
                fail("machine.conf: expected key=value: " + line);
            std::string key = words[i].substr(0, eq), value = words[i].substr(eq + 1);
            if (key == "entry")
                spec.entry = value;
            else if (key == "code")
                spec.hardware_code = static_cast<uint8_t>(parse_number(value, line));
            else if (key == "words")
                spec.packet_words = parse_number(value, line);
            else if (key == "driver")
                spec.driver_version = value;
            else if (key == "driver_date")
                spec.driver_date = value;
            else if (key == "fpga")
                spec.fpga_version = parse_number(value, line);
            else if (key == "fpga_date")
                spec.fpga_date_code = parse_number(value, line);
            else if (key == "features")
                spec.fpga_features = parse_number(value, line);
            else
                fail("machine.conf: unknown key \"" + key + "\" in: " + line);
        }
        boards.push_back(spec);
    }
    return boards;
}

// Writes every field that parse_config reads, quoting the driver strings so that blanks inside
// them survive the round trip.
std::string format_config(const std::vector<BoardSpec> &boards) {
    std::ostringstream out;
    out << "# Virtual controller: one board a line.\n";
    for (const BoardSpec &b : boards) {
        char nums[160];
        std::snprintf(nums, sizeof nums, " code=%u words=%u fpga=%u fpga_date=%u features=0x%x",
                      b.hardware_code, b.packet_words, b.fpga_version, b.fpga_date_code,
                      b.fpga_features);
        out << "board " << model_name(b.model) << " entry=" << b.entry << nums << " driver=\""
            << b.driver_version << "\" driver_date=\"" << b.driver_date << "\"\n";
    }
    return out.str();
}

void apply_config_file(MachineState *s, const std::string &dir) {
    std::ifstream in(config_path(dir));
    // A missing machine.conf means no boards and no error. The whole text is parsed before any
    // board is added, so a syntax error adds none, while a failing add_board_to keeps the boards
    // added before it.
    if (!in)
        return;
    std::stringstream text;
    text << in.rdbuf();
    for (const BoardSpec &spec : parse_config(text.str()))
        add_board_to(s, dir, spec);
}

void write_config_file(const MachineState *s, const std::string &dir) {
    std::vector<BoardSpec> boards;
    {
        // The boards are copied under the lock and the file is written outside it, so the lock is
        // not held during file I/O.
        StateLock lock(const_cast<MachineState *>(s));
        for (const BoardRecord &b : s->boards) {
            if (b.used)
                boards.push_back(spec_of(b));
        }
    }
    // The text goes to a per-process temporary file that is then renamed over machine.conf, so
    // readers see either the old file or the new one whole.
    std::string tmp = config_path(dir) + ".tmp." + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << format_config(boards);
    }
    rename(tmp.c_str(), config_path(dir).c_str());
}

// --- Machine ------------------------------------------------------------------------------------

struct Machine::Impl {
    StateMapping mapping_; // empty for the process machine (mapped for the process's life)
    MachineState *state_ = nullptr;
    std::string dir_;
    bool temporary_ = false; // remove the directory with the handle

    ~Impl() {
        if (temporary_) {
            // The mapping is released before the directory holding it is removed.
            mapping_ = StateMapping();
            remove_machine_dir(dir_);
        }
    }
};

Machine::Machine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Machine::Machine(Machine &&) noexcept = default;
Machine &Machine::operator=(Machine &&) noexcept = default;
Machine::~Machine() = default;

Machine &Machine::local() {
    // The function-local static is initialised once even with concurrent callers. If the lambda
    // throws, the next call tries again. The machine is created with new and never deleted, so
    // references and dir() pointers stay valid until exit.
    static Machine *machine = [] {
        MachineState *s = process_state(true);
        if (s == nullptr)
            fail("the virtual machine of this process could not be set up");
        auto impl = std::make_unique<Impl>();
        impl->state_ = s;
        impl->dir_ = process_dir();
        return new Machine(std::move(impl));
    }();
    return *machine;
}

Machine Machine::create(const std::string &dir) {
    auto impl = std::make_unique<Impl>();
    impl->mapping_ = StateMapping::create(dir);
    impl->state_ = impl->mapping_.state();
    impl->dir_ = dir;
    // A new machine writes its machine.conf at once, from whatever boards the fresh state holds.
    write_config_file(impl->state_, dir);
    return Machine(std::move(impl));
}

Machine Machine::create_temporary() {
    const char *tmp = getenv("TMPDIR");
    // Uses TMPDIR when it is set and non-empty, else /tmp. mkdtemp fills in the X's, and chmod
    // 0700 limits the directory to its owner.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/keltsim.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr || chmod(buf.data(), 0700) != 0) {
        fail("mkdtemp: " + std::string(std::strerror(errno)));
    }
    Machine m = create(buf.data());
    m.impl_->temporary_ = true;
    return m;
}

Machine Machine::open(const std::string &dir) {
    auto impl = std::make_unique<Impl>();
    // Attaches to an existing machine without rewriting its machine.conf.
    impl->mapping_ = StateMapping::attach(dir);
    impl->state_ = impl->mapping_.state();
    impl->dir_ = dir;
    return Machine(std::move(impl));
}

void Machine::destroy(const std::string &dir) { remove_machine_dir(dir); }

const std::string &Machine::dir() const { return impl_->dir_; }
std::string Machine::env() const { return "KELTSIM_DIR=" + impl_->dir_; }

void Machine::reset() {
    MachineState *s = impl_->state_;
    {
        StateLock lock(s);
        for (const BoardRecord &b : s->boards) {
            // Links are removed from the current driver directory before it is moved back below;
            // reversing that order would unlink in the wrong place.
            if (!b.used)
                continue;
            unlink_entry(s, impl_->dir_, b.entry);
            rmdir((devices_path(impl_->dir_) + "/" + b.entry).c_str());
        }
        if (s->driver_unloaded) {
            rename(unloaded_driver_path(impl_->dir_).c_str(),
                   sysfs_driver_path(impl_->dir_).c_str());
        }
        clear_state(s);
        wake_all(s);
    }
    // Called after the lock scope ends, because write_config_file takes the same lock itself.
    write_config_file(s, impl_->dir_);
}

int Machine::add_board(const BoardSpec &spec) {
    int index = add_board_to(impl_->state_, impl_->dir_, spec);
    // The config is rewritten only after add_board_to has returned and released the lock.
    write_config_file(impl_->state_, impl_->dir_);
    return index;
}

int Machine::board_count() const {
    StateLock lock(impl_->state_);
    int n = 0;
    for (const BoardRecord &b : impl_->state_->boards)
        n += b.used ? 1 : 0;
    return n;
}

namespace {
void check_board(const MachineState *s, int board) {
    // Passes unplugged boards too, since they stay used; only the range and the used flag are
    // checked.
    if (board < 0 || board >= kStateBoards || !s->boards[board].used) {
        fail("no board " + std::to_string(board));
    }
}
} // namespace

BoardSpec Machine::board(int index) const {
    StateLock lock(impl_->state_);
    check_board(impl_->state_, index);
    return spec_of(impl_->state_->boards[index]);
}

std::string Machine::device_file(int board) const {
    StateLock lock(impl_->state_);
    check_board(impl_->state_, board);
    return std::string("/dev/") + impl_->state_->boards[board].entry;
}

void Machine::unplug(int board) {
    MachineState *s = impl_->state_;
    StateLock lock(s);
    check_board(s, board);
    s->boards[board].present = 0;
    unlink_entry(s, impl_->dir_, s->boards[board].entry);
    // Waiters are woken so that blocked calls can see the board is gone.
    wake_all(s);
}

void Machine::plug(int board) {
    MachineState *s = impl_->state_;
    StateLock lock(s);
    check_board(s, board);
    s->boards[board].present = 1;
    link_entry(s, impl_->dir_, s->boards[board].entry);
}

void Machine::set_driver_unloaded(bool unloaded) {
    MachineState *s = impl_->state_;
    StateLock lock(s);
    // Asking for the current state does nothing. The flag changes only after the class directory
    // has been moved successfully.
    if ((s->driver_unloaded != 0) == unloaded)
        return;
    const std::string loaded_path = sysfs_driver_path(impl_->dir_);
    const std::string aside = unloaded_driver_path(impl_->dir_);
    const std::string &from = unloaded ? loaded_path : aside;
    const std::string &to = unloaded ? aside : loaded_path;
    if (rename(from.c_str(), to.c_str()) != 0) {
        fail("cannot move " + from + ": " + std::strerror(errno));
    }
    s->driver_unloaded = unloaded ? 1 : 0;
}

namespace {
constexpr unsigned kRegisterSlots = 5; // module-ID registers 0x41200000 to 0x81200000

// Changes bits of a register under the machine lock.
void update_register(MachineState *s, int board, uint32_t address, uint32_t select, uint32_t mask,
                     uint32_t bits) {
    // Only masked bits change: value 0x1234, mask 0xF00 and bits 0x500 give 0x1534.
    uint32_t v = (register_value(s, board, address, select) & ~mask) | (bits & mask);
    if (!store_register(s, board, address, select, v))
        fail("register file is full");
    wake_all(s);
}

// Sets the attachment of one position: a byte per sync port on a model with two, else the word.
void set_attachment(MachineState *s, int board, unsigned port, bool attached) {
    const ModelInfo *m = board_model(s, board);
    if (m != nullptr && m->attachment == Attachment::TwoPorts) {
        // On a two-port model, port p owns byte p. Attaching port 1 writes kAttachedPoe << 8 under
        // mask 0xFF00 and leaves port 0's byte as it is.
        if (port > 1)
            fail("DRC0 has ports 0 (SyncA) and 1 (SyncB)");
        update_register(s, board, kAttachmentRegister, kMakeUpSelect, 0xFFu << (8 * port),
                        (attached ? kAttachedPoe : kEmptyPort) << (8 * port));
        return;
    }
    // Single-word models take port 0 only for attaching; detaching any port writes 0 to the whole
    // word.
    if (port != 0 && attached)
        fail("only DRC0 has a second port");
    update_register(s, board, kAttachmentRegister, kMakeUpSelect, ~0u, attached ? kAttachedPoe : 0);
}
} // namespace

void Machine::set_module(int board, unsigned slot, IoModule module) {
    if (slot >= kRegisterSlots)
        fail("no I/O-module slot " + std::to_string(slot));
    // set_register takes the lock, checks the board and wakes waiters itself, so none of that is
    // done here.
    set_register(board, module_id_register(slot), kMakeUpSelect, static_cast<uint32_t>(module));
}

void Machine::attach_poe(int board, unsigned port) {
    MachineState *s = impl_->state_;
    StateLock lock(s);
    check_board(s, board);
    set_attachment(s, board, port, true);
}

void Machine::detach_poe(int board, unsigned port) {
    MachineState *s = impl_->state_;
    StateLock lock(s);
    check_board(s, board);
    set_attachment(s, board, port, false);
}

void Machine::attach_kelt4(int board, bool attached) {
    MachineState *s = impl_->state_;
    StateLock lock(s);
    check_board(s, board);
    update_register(s, board, kFpgaIdAddress, kFpgaFeatureSelect, kKelt4Feature,
                    attached ? kKelt4Feature : 0);
    // The feature bit is copied back into the board record, so board() and a later config rewrite
    // report it.
    uint32_t features = register_value(s, board, kFpgaIdAddress, kFpgaFeatureSelect);
    s->boards[board].fpga_features = features;
}

void Machine::set_io_schedulers(int board, unsigned count) {
    if (count > 15)
        fail("at most 15 I/O schedulers");
    MachineState *s = impl_->state_;
    StateLock lock(s);
    check_board(s, board);
    // The count sits in bits 8 to 11: three schedulers store 0x300 under mask 0xF00.
    update_register(s, board, kIoSchedulerRegister, kMakeUpSelect, 0xF00u, count << 8);
}

void Machine::set_register(int board, uint32_t address, uint32_t select, uint32_t value) {
    MachineState *s = impl_->state_;
    StateLock lock(s);
    check_board(s, board);
    if (!store_register(s, board, address, select, value))
        fail("register file is full");
    // Waiters are woken after each store so that blocked reads can re-check the register.
    wake_all(s);
}

uint32_t Machine::get_register(int board, uint32_t address, uint32_t select) const {
    StateLock lock(impl_->state_);
    check_board(impl_->state_, board);
    return register_value(impl_->state_, board, address, select);
}

void Machine::set_blocking(int board, uint32_t address, bool blocking) {
    MachineState *s = impl_->state_;
    StateLock lock(s);
    check_board(s, board);
    if (!keltsim::set_blocking(s, board, address, blocking))
        fail("too many blocking registers");
    wake_all(s);
}

void Machine::post_event(int board, uint32_t address, uint32_t value) {
    MachineState *s = impl_->state_;
    StateLock lock(s);
    check_board(s, board);
    if (!keltsim::post_event(s, board, address, value))
        fail("event queue is full");
    wake_all(s);
}

int Machine::queued_events(int board, uint32_t address) const {
    StateLock lock(impl_->state_);
    // Unlike most getters, this does not check the board index.
    return count_events(impl_->state_, board, address);
}

std::vector<PendingRead> Machine::pending_reads() const {
    MachineState *s = impl_->state_;
    StateLock lock(s);
    std::vector<PendingRead> out;
    for (PendingRecord &p : s->pending) {
        if (!p.used)
            continue;
        // Records whose reader has died are freed in shared state here, under the lock, even
        // though the method is const.
        if (!process_alive(p.pid)) {
            p = PendingRecord{}; // its reader was killed while waiting
            continue;
        }
        out.push_back(PendingRead{p.pid, p.board, p.device_id, p.address, p.select});
    }
    return out;
}

bool Machine::wait_for_pending_reads(size_t n, std::chrono::milliseconds timeout, int board,
                                     uint32_t address) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls once a millisecond. Address 0 matches any address, and a zero timeout still makes one
    // check.
    for (;;) {
        size_t count = 0;
        for (const PendingRead &p : pending_reads()) {
            if ((board == kAnyBoard || p.board == board) &&
                (address == 0 || p.address == address)) {
                ++count;
            }
        }
        if (count >= n)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<int> Machine::issued_ids() const {
    StateLock lock(impl_->state_);
    std::vector<int> ids;
    for (int id = 0; id < kStateDeviceIds; ++id) {
        if (impl_->state_->id_issued[id])
            ids.push_back(id);
    }
    return ids;
}

pid_t Machine::id_holder(int id) const {
    // Returns 0 both for an out-of-range id and for an id that has not been issued.
    if (id < 0 || id >= kStateDeviceIds)
        return 0;
    StateLock lock(impl_->state_);
    return impl_->state_->id_issued[id] ? impl_->state_->id_owner[id] : 0;
}

void Machine::inject(const Fault &fault) {
    if (fault.op != Op::Write && fault.op != Op::Read && fault.op != Op::Ioctl &&
        fault.op != Op::Open && fault.op != Op::List) {
        fail("faults apply to open, write, read, ioctl and list only");
    }
    uint8_t directory = kAnyListing;
    // A listing fault must be an errno fault of any board. A trailing slash is stripped, so
    // "/sys/class/" matches "/sys/class"; an empty directory leaves kAnyListing.
    if (fault.op == Op::List) {
        if (fault.kind != Fault::Kind::Errno || fault.board != kAnyBoard)
            fail("a listing fault is an errno fault of no particular board");
        const std::string path = fault.directory.size() > 1 && fault.directory.back() == '/'
                                     ? fault.directory.substr(0, fault.directory.size() - 1)
                                     : fault.directory;
        if (path == "/sys/class")
            directory = kClassListing;
        else if (path == "/sys/class/keltdrv")
            directory = kDriverListing;
        else if (!path.empty())
            fail("listing faults apply to /sys/class and /sys/class/keltdrv only");
    } else if (!fault.directory.empty()) {
        fail("only listing faults name a directory");
    }
    // A fault with zero uses is accepted but never stored.
    if (fault.times == 0)
        return;
    MachineState *s = impl_->state_;
    StateLock lock(s);
    for (FaultRecord &f : s->faults) {
        if (f.used)
            continue;
        f.op = static_cast<uint8_t>(fault.op);
        f.kind = static_cast<uint8_t>(fault.kind);
        // Board and ioctl number are narrowed to the record's int8 and int16 fields.
        f.board = static_cast<int8_t>(fault.board);
        f.ioctl_nr = static_cast<int16_t>(fault.ioctl_nr);
        f.directory = directory;
        f.remaining = fault.times;
        f.value = fault.value;
        f.used = 1;
        return;
    }
    fail("too many faults");
}

void Machine::clear_faults() {
    StateLock lock(impl_->state_);
    std::memset(impl_->state_->faults, 0, sizeof impl_->state_->faults);
}

int Machine::set_breakpoint(BreakAt at) { return set_breakpoint(at, kAnyBoard, 0); }

int Machine::set_breakpoint(BreakAt at, int board, uint32_t address) {
    MachineState *s = impl_->state_;
    StateLock lock(s);
    for (int i = 0; i < kStateBreakpoints; ++i) {
        BreakpointRecord &b = s->breakpoints[i];
        if (b.used)
            continue;
        // used and at are also read without the lock (the driver's look for armed breakpoints).
        b.board = static_cast<int8_t>(board);
        b.held_pid = 0;
        b.address = address;
        __atomic_store_n(&b.at, static_cast<uint8_t>(at), __ATOMIC_RELAXED);
        __atomic_store_n(&b.used, static_cast<uint8_t>(1), __ATOMIC_RELEASE);
        return i;
    }
    fail("too many breakpoints");
}

pid_t Machine::wait_for_breakpoint(int number, std::chrono::milliseconds timeout) const {
    if (number < 0 || number >= kStateBreakpoints)
        return 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            StateLock lock(impl_->state_);
            const BreakpointRecord &b = impl_->state_->breakpoints[number];
            // held_pid becomes nonzero once a caller is held at this breakpoint; 0 is returned on
            // timeout or for a bad number.
            if (b.used && b.held_pid != 0)
                return b.held_pid;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Machine::release_breakpoint(int number) {
    if (number < 0 || number >= kStateBreakpoints)
        return;
    MachineState *s = impl_->state_;
    StateLock lock(s);
    BreakpointRecord &b = s->breakpoints[number];
    // used is cleared first, so lock-free readers stop matching before the other fields are reset;
    // wake_all then lets held callers go on.
    __atomic_store_n(&b.used, static_cast<uint8_t>(0), __ATOMIC_RELEASE);
    __atomic_store_n(&b.at, static_cast<uint8_t>(0), __ATOMIC_RELAXED);
    b.board = 0;
    b.held_pid = 0;
    b.address = 0;
    wake_all(s);
}

std::vector<LogEntry> Machine::log(uint64_t since) const {
    std::vector<LogRecord> records;
    {
        StateLock lock(impl_->state_);
        for (const LogRecord &r : impl_->state_->log) {
            // Cleared records have seq 0, so they never pass this test. The copies are sorted
            // because array order need not follow seq.
            if (r.seq > since)
                records.push_back(r);
        }
    }
    std::sort(records.begin(), records.end(),
              [](const LogRecord &a, const LogRecord &b) { return a.seq < b.seq; });
    std::vector<LogEntry> out;
    out.reserve(records.size());
    for (const LogRecord &r : records)
        out.push_back(entry_of(r));
    return out;
}

std::vector<LogEntry> Machine::log_of(Op op, int board, uint64_t since) const {
    std::vector<LogEntry> all = log(since);
    std::vector<LogEntry> out;
    for (LogEntry &e : all) {
        if (e.op == op && (board == kAnyBoard || e.board == board))
            out.push_back(std::move(e));
    }
    return out;
}

uint64_t Machine::log_mark() const {
    StateLock lock(impl_->state_);
    // log_next - 1 is the sequence number of the latest record, so passing it to log() returns
    // only entries logged afterwards.
    return impl_->state_->log_next - 1;
}

void Machine::clear_log() {
    StateLock lock(impl_->state_);
    // log_next is left alone, so sequence numbers keep rising and earlier marks stay valid after a
    // clear.
    std::memset(impl_->state_->log, 0, sizeof impl_->state_->log);
}

std::string Machine::registry_shm_name() const {
    // The private name is derived from the machine state by private_registry_name, with the
    // shared-memory name as the base.
    return private_registry_name(impl_->state_, "KELT_HAL_SHARED_MEM");
}

std::string Machine::registry_sem_name() const {
    return private_registry_name(impl_->state_, "KELT_HAL_MUTEX");
}

} // namespace keltsim

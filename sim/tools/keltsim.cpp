// keltsim: sets up a virtual controller machine, shows its log and posts stimuli.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "keltsim.h"
#include "machine_ops.h"

namespace {

const char kUsage[] =
    "usage: keltsim COMMAND DIR [ARGS]\n"
    "  create DIR [--board MODEL]... [--config FILE]  new machine in DIR (made if missing)\n"
    "  destroy DIR                           remove the machine and its registry objects\n"
    "  show DIR                              boards, device files and registry names\n"
    "  log DIR [SINCE]                       requests the driver received\n"
    "  set DIR BOARD ADDRESS SELECT VALUE    set an FPGA register\n"
    "  get DIR BOARD ADDRESS SELECT          print an FPGA register\n"
    "  block DIR BOARD ADDRESS [off]         reads of ADDRESS wait for events\n"
    "  event DIR BOARD ADDRESS VALUE         post an event to ADDRESS\n"
    "  unplug DIR BOARD | plug DIR BOARD     remove or restore a board\n"
    "models: kelt kelt2 drc0 kelt2_cl tqxm torian pcie_cl kelt5 kelt5_cl veldan wkrt3 drn2 oz "
    "tqxm2\n"
    "Run a program on the machine with KELTSIM_DIR=DIR LD_PRELOAD=<build>/lib/libkeltsim.so.\n";

uint32_t number(const std::string& text) {
  size_t used = 0;
  unsigned long v = std::stoul(text, &used, 0);
  if (used != text.size() || v > 0xFFFFFFFFul) throw std::invalid_argument("bad number " + text);
  return static_cast<uint32_t>(v);
}

int board_arg(const std::string& text) { return static_cast<int>(number(text)); }

int create(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<keltsim::BoardSpec> boards;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--board" && i + 1 < args.size()) {
      keltsim::Model model;
      if (!keltsim::model_from_name(args[++i], &model)) {
        throw std::invalid_argument("unknown model " + args[i]);
      }
      boards.push_back(keltsim::BoardSpec::of(model));
    } else if (args[i] == "--config" && i + 1 < args.size()) {
      std::ifstream in(args[++i]);
      if (!in) throw std::runtime_error("cannot read " + args[i]);
      std::stringstream text;
      text << in.rdbuf();
      for (const auto& b : keltsim::parse_config(text.str())) boards.push_back(b);
    } else {
      throw std::invalid_argument("unexpected argument " + args[i]);
    }
  }
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create " + dir + ": " + std::strerror(errno));
  }
  keltsim::Machine m = keltsim::Machine::create(dir);
  for (const auto& b : boards) m.add_board(b);
  std::printf("machine %s with %d board(s)\n", dir.c_str(), m.board_count());
  return 0;
}

void show(const keltsim::Machine& m) {
  for (int b = 0; b < keltsim::kMaxBoards; ++b) {
    keltsim::BoardSpec s;
    try {
      s = m.board(b);
    } catch (const std::runtime_error&) {
      continue;
    }
    std::printf("board %d: %s %s code %u, %u-word packets, driver \"%s\", FPGA %u date %u "
                "features 0x%x\n",
                b, keltsim::model_name(s.model), m.device_file(b).c_str(), s.hardware_code,
                s.packet_words, s.driver_version.c_str(), s.fpga_version, s.fpga_date_code,
                s.fpga_features);
  }
  std::printf("registry: %s %s\n", m.registry_shm_name().c_str(), m.registry_sem_name().c_str());
}

int run(const std::vector<std::string>& a) {
  if (a.size() < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string& cmd = a[0];
  const std::string& dir = a[1];
  std::vector<std::string> rest(a.begin() + 2, a.end());
  if (cmd == "create") return create(dir, rest);
  if (cmd == "destroy") {
    keltsim::Machine::destroy(dir);
    return 0;
  }
  keltsim::Machine m = keltsim::Machine::open(dir);
  if (cmd == "show" && rest.empty()) {
    show(m);
  } else if (cmd == "log" && rest.size() <= 1) {
    uint64_t since = rest.empty() ? 0 : std::stoull(rest[0]);
    for (const auto& e : m.log(since)) std::printf("%s\n", keltsim::to_string(e).c_str());
  } else if (cmd == "set" && rest.size() == 4) {
    m.set_register(board_arg(rest[0]), number(rest[1]), number(rest[2]), number(rest[3]));
  } else if (cmd == "get" && rest.size() == 3) {
    std::printf("0x%08x\n", m.get_register(board_arg(rest[0]), number(rest[1]), number(rest[2])));
  } else if (cmd == "block" && (rest.size() == 2 || (rest.size() == 3 && rest[2] == "off"))) {
    m.set_blocking(board_arg(rest[0]), number(rest[1]), rest.size() == 2);
  } else if (cmd == "event" && rest.size() == 3) {
    m.post_event(board_arg(rest[0]), number(rest[1]), number(rest[2]));
  } else if (cmd == "unplug" && rest.size() == 1) {
    m.unplug(board_arg(rest[0]));
  } else if (cmd == "plug" && rest.size() == 1) {
    m.plug(board_arg(rest[0]));
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "keltsim: %s\n", e.what());
    return 1;
  }
}

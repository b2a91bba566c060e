// keltsim_periphery: drives and shows the I/O schedulers, status display and RS-232 ports of a
// virtual controller while a program uses them; attaches a pseudo-terminal to an RS-232 port.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keltsim.h"
#include "units/keltsim_periphery.h"

namespace {

const char kUsage[] =
    "usage: keltsim_periphery COMMAND DIR ...\n"
    "  lcd DIR BOARD                   the two lines of the status display\n"
    "  pulses DIR BOARD UNIT           the pulses an I/O scheduler fired\n"
    "  timer DIR BOARD UNIT US [--when-queued N MS]\n"
    "        advance a scheduler's timer by US microseconds; with --when-queued, first wait up\n"
    "        to MS ms until N entries are queued\n"
    "  encoder DIR BOARD UNIT STEPS    move a scheduler's encoder (negative: backwards)\n"
    "  trigger DIR BOARD UNIT COUNT    trigger events of a scheduler\n"
    "  send DIR BOARD PORT TEXT        bytes arriving at an RS-232 port (\\n: new line)\n"
    "  reply DIR BOARD PORT MS TEXT    wait up to MS ms for a line the port sends, print it and\n"
    "                                  answer TEXT\n"
    "  pty DIR BOARD PORT              attach a pseudo-terminal to an RS-232 port until ended\n";

using namespace std::chrono;

// Parses with base 0, so "0x10" is 16, "010" is 8, and a leading minus is accepted. The whole text
// must be consumed. The invalid_argument or out_of_range that std::stoll throws reaches main,
// which prints it and exits 1.
long long number(const std::string &text) {
    size_t used = 0;
    const long long value = std::stoll(text, &used, 0);
    if (used != text.size())
        throw std::invalid_argument("not a number: " + text);
    return value;
}

// Only the two-character sequence backslash-n becomes a newline. Every other backslash, including
// one at the very end, is copied unchanged.
std::string unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out.push_back('\n');
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Prints the display's two lines between two border lines.
int show_display(keltsim::PeripherySim &sim, int board) {
    std::printf("+----------------+\n");
    for (unsigned line = 0; line < 2; ++line)
        std::printf("|%s|\n", sim.display_line(board, line).c_str());
    std::printf("+----------------+\n");
    return 0;
}

int show_pulses(keltsim::PeripherySim &sim, int board, unsigned unit) {
    for (const keltsim::SchedulerPulse &p : sim.scheduler_pulses(board, unit))
        std::printf("position %8u: outputs 0x%X high after %u us for %u us\n", p.position,
                    p.outputs, p.delay_us, p.on_time_us);
    return 0;
}

// With queued 0 the loop never runs, so the plain timer command advances at once. Otherwise the
// fill level is polled every 5 ms until it reaches queued or the deadline passes; on a timeout the
// timer is not advanced and the result is 1.
int advance_timer(keltsim::PeripherySim &sim, int board, unsigned unit, uint64_t us,
                  unsigned queued, milliseconds wait) {
    const auto deadline = steady_clock::now() + wait;
    while (sim.scheduler_fill_level(board, unit) < queued) {
        if (steady_clock::now() >= deadline) {
            std::fprintf(stderr, "keltsim_periphery: %u entries were not queued\n", queued);
            return 1;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    sim.advance_timer(board, unit, us);
    return 0;
}

int reply(keltsim::PeripherySim &sim, int board, unsigned port, milliseconds wait,
          const std::string &answer) {
    const auto deadline = steady_clock::now() + wait;
    std::string line;
    // Gathers sent bytes until they contain a newline. The deadline is checked before each read,
    // so MS 0 fails without reading anything. Everything taken is printed, including any bytes
    // after the first newline, so the printf adds no newline of its own.
    while (line.find('\n') == std::string::npos) {
        if (steady_clock::now() >= deadline) {
            std::fprintf(stderr, "keltsim_periphery: the port sent no line\n");
            return 1;
        }
        line += sim.rs232_take_sent(board, port);
        std::this_thread::sleep_for(milliseconds(5));
    }
    std::printf("port %u sent: %s", port, line.c_str());
    // Flushed so the printed line reaches a reader of stdout before the answer goes to the port.
    std::fflush(stdout);
    sim.rs232_send(board, port, answer);
    return 0;
}

// Written by on_signal and polled by attach_pty's loop; the loop ends once the value becomes 1.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Bridges a pseudo-terminal and the port until SIGINT or SIGTERM: what a person types arrives
// at the port, what the port sends appears on the terminal.
int attach_pty(keltsim::PeripherySim &sim, int board, unsigned port) {
    // O_NOCTTY keeps the pseudo-terminal from becoming this process's controlling terminal.
    // grantpt and unlockpt must both succeed before the slave side can be opened.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal");
    termios raw{};
    if (tcgetattr(master, &raw) == 0) {
        // cfmakeraw turns off echo, line buffering and character translation, so bytes pass
        // unchanged in both directions.
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
    }
    // The slave device's path is printed and flushed so that a person or a script can open it.
    std::printf("%s\n", ptsname(master));
    std::fflush(stdout);
    struct sigaction action {};
    action.sa_handler = on_signal;
    // The handlers are installed only for this command; every other command keeps the default
    // signal actions.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    char buffer[256];
    while (!g_stop) {
        pollfd p{master, POLLIN, 0};
        // The 20 ms timeout bounds both the delay before port output reaches the terminal and the
        // delay before g_stop is noticed. A read that returns 0 or fails forwards nothing.
        if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0)
                sim.rs232_send(board, port, std::string(buffer, static_cast<size_t>(n)));
        }
        const std::string sent = sim.rs232_take_sent(board, port);
        // A failed write to the terminal ends the bridge.
        if (!sent.empty() && write(master, sent.data(), sent.size()) < 0)
            break;
    }
    close(master);
    return 0;
}

// Fewer than three arguments print the usage with status 2. The machine is opened and BOARD parsed
// before the command is matched.
int run(const std::vector<std::string> &a) {
    if (a.size() < 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string &cmd = a[0];
    keltsim::Machine machine = keltsim::Machine::open(a[1]);
    keltsim::PeripherySim sim(machine);
    const int board = static_cast<int>(number(a[2]));
    const std::vector<std::string> rest(a.begin() + 3, a.end());
    // Reads rest[i] through at() and converts it to unsigned.
    auto arg = [&](size_t i) { return static_cast<unsigned>(number(rest.at(i))); };
    if (cmd == "lcd" && rest.empty())
        return show_display(sim, board);
    if (cmd == "pulses" && rest.size() == 1)
        return show_pulses(sim, board, arg(0));
    if (cmd == "timer" && rest.size() == 2)
        return advance_timer(sim, board, arg(0), number(rest[1]), 0, milliseconds(0));
    if (cmd == "timer" && rest.size() == 5 && rest[2] == "--when-queued")
        return advance_timer(sim, board, arg(0), number(rest[1]), arg(3), milliseconds(arg(4)));
    if (cmd == "encoder" && rest.size() == 2) {
        // STEPS keeps number's signed value, so a negative count moves the encoder backwards.
        sim.move_encoder(board, arg(0), number(rest[1]));
        return 0;
    }
    if (cmd == "trigger" && rest.size() == 2) {
        sim.trigger(board, arg(0), arg(1));
        return 0;
    }
    if (cmd == "send" && rest.size() == 2) {
        const std::string bytes = unescape(rest[1]);
        // The tool exits 1 when the port accepted fewer bytes than were given.
        const size_t taken = sim.rs232_send(board, arg(0), bytes);
        if (taken < bytes.size())
            std::fprintf(stderr, "keltsim_periphery: the port took %zu of %zu bytes\n", taken,
                         bytes.size());
        return taken == bytes.size() ? 0 : 1;
    }
    if (cmd == "reply" && rest.size() == 3)
        return reply(sim, board, arg(0), milliseconds(arg(1)), unescape(rest[2]));
    if (cmd == "pty" && rest.size() == 1)
        return attach_pty(sim, board, arg(0));
    // Reached for an unknown command or a wrong argument count.
    std::fputs(kUsage, stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    // Passes the arguments after the program name. Any exception, including a failure to open DIR,
    // becomes status 1.
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "keltsim_periphery: %s\n", e.what());
        return 1;
    }
}

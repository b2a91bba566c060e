// keltsim_gige: runs the virtual GigE Vision camera standalone until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "child_process.h"
#include "gige/private_network.h"
#include "gige/virtual_gige_camera.h"
#include "tool_support.h"

using namespace keltsim::gige;

namespace {

// Prints the option summary to the given stream. --help sends it to stdout and ends with status 0.
// A parse error sends it to stderr after the message, and main then returns 2.
void usage(FILE *out) {
    std::fprintf(out,
                 "usage: keltsim_gige [options]\n"
                 "  --address A         local IPv4 address (127.x.y.z or a private namespace's);\n"
                 "                      default: a free 127.x.y.z\n"
                 "  --port P            GVCP port (default 3956, 0: any)\n"
                 "  --width W --height H  sensor size (default 640 x 480)\n"
                 "  --pixel-format F    mono8, bayergr8, bayerrg8, bayergb8, bayerbg8, rgb8\n"
                 "  --model-code N      value of register 0xA100 (default 22)\n"
                 "  --manufacturer TEXT manufacturer name at 0x0048\n"
                 "  --rate FPS          free-run frame rate (default 10)\n"
                 "  --heartbeat-ms N    initial heartbeat time-out\n"
                 "  --max-packet-size N largest stream packet size accepted (default 1500)\n"
                 "  --no-resend         clear the PACKETRESEND capability\n"
                 "  --first-block N     block id of the first image (default 1)\n"
                 "  --loss P --seed S   lose each stream packet with probability P\n"
                 "  --drop B:P          lose packet P of block B (B 0: every block; P 'trailer')\n"
                 "  --verbose           print every GVCP command and acknowledge\n"
                 "  --private-network   serve in a private network namespace of its own (veth\n"
                 "                      pair, camera 192.168.77.1, host 192.168.77.2); other\n"
                 "                      programs join it with nsenter --net=/proc/PID/ns/net;\n"
                 "                      without root, inside a user namespace of its own\n"
                 "  --check-private-network  only tell whether --private-network works here:\n"
                 "                      exit status 0, or 1 with the reason and the remedy\n"
                 "  -- PROGRAM ARGS...  run PROGRAM beside the camera (in its namespace) and\n"
                 "                      end with PROGRAM's exit status\n");
}

// Maps a --pixel-format name to its code by exact, case-sensitive comparison, so "Mono8" is
// rejected. The lookup and the error message both read kFormats, so a format added to the table is
// accepted and listed at once.
uint32_t parse_pixel_format(const std::string &name) {
    static const struct {
        const char *name;
        uint32_t code;
    } kFormats[] = {{"mono8", kPixelFormatMono8},       {"bayergr8", kPixelFormatBayerGR8},
                    {"bayerrg8", kPixelFormatBayerRG8}, {"bayergb8", kPixelFormatBayerGB8},
                    {"bayerbg8", kPixelFormatBayerBG8}, {"rgb8", kPixelFormatRGB8}};
    for (const auto &f : kFormats)
        if (name == f.name)
            return f.code;
    // Reached only when no entry matched. It builds the list of accepted names for the exception,
    // which main's parse handler prints before the usage text.
    std::vector<std::string> names;
    for (const auto &f : kFormats)
        names.push_back(f.name);
    throw std::invalid_argument("unknown pixel format \"" + name + "\"; the formats are " +
                                keltsim::tools::list_of(names));
}

} // namespace

int main(int argc, char **argv) {
    // Every field that no option sets keeps the default of VirtualGigeCameraConfig.
    VirtualGigeCameraConfig config;
    // Collected while parsing and handed to the camera only after the camera is constructed.
    std::vector<StreamFault> drops;
    double loss = 0;
    uint32_t seed = 1;
    bool verbose = false;
    bool private_network = false;
    bool check_private_network = false;
    // Holds every argument after the first "--", taken verbatim. For example "keltsim_gige --rate
    // 5 -- ./client --rate 9" gives {"./client", "--rate", "9"}, and the second --rate is never
    // parsed by this tool.
    std::vector<std::string> program; // after "--"
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Takes the option's value by advancing i, so the outer loop does not read it again as
            // an option. An option given as the last argument throws instead of reading past argv.
            auto next = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw std::invalid_argument(arg + " needs a value");
                return argv[++i];
            };
            // Reads a numeric value through next(). The default limit 0xFFFFFFFF matches the
            // uint32_t fields. Callers that narrow the result to uint16_t pass 0xFFFF instead.
            auto number = [&](uint64_t max = 0xFFFFFFFF) {
                const std::string value = next();
                return keltsim::tools::parse_number(value, arg, max);
            };
            if (arg == "--address")
                config.address = next();
            else if (arg == "--port")
                config.port = uint16_t(number(0xFFFF));
            else if (arg == "--width")
                config.sensor_width = number();
            else if (arg == "--height")
                config.sensor_height = number();
            else if (arg == "--pixel-format")
                config.pixel_format = parse_pixel_format(next());
            else if (arg == "--model-code")
                config.model_code = number();
            else if (arg == "--manufacturer")
                config.manufacturer_name = next();
            else if (arg == "--rate")
                config.frame_rate = number();
            else if (arg == "--heartbeat-ms")
                config.heartbeat_timeout_ms = number();
            else if (arg == "--max-packet-size")
                config.max_packet_size = number();
            else if (arg == "--no-resend")
                config.packet_resend = false;
            else if (arg == "--first-block")
                config.first_block_id = uint16_t(number(0xFFFF));
            else if (arg == "--loss") {
                const std::string value = next();
                size_t used = 0;
                try {
                    // std::stod throws when the text does not start with a number, and it reports
                    // in used how many characters it parsed. A throw is turned into used = 0, so
                    // both kinds of failure take the same error path.
                    loss = std::stod(value, &used);
                } catch (const std::exception &) {
                    used = 0;
                }
                // Rejects text with no number, text with trailing characters ("0.5x" parses 3 of
                // its 4 characters) and values outside 0 to 1. Because the range test is negated,
                // it also rejects NaN: "nan" parses fully, but both comparisons are false.
                if (used == 0 || used != value.size() || !(loss >= 0 && loss <= 1))
                    throw std::invalid_argument("--loss must be a probability from 0 to 1, not \"" +
                                                value + "\"");
            } else if (arg == "--seed")
                seed = number();
            else if (arg == "--verbose")
                verbose = true;
            else if (arg == "--private-network")
                private_network = true;
            else if (arg == "--check-private-network")
                check_private_network = true;
            else if (arg == "--") {
                // Copies the remaining arguments and stops parsing, so every option after "--"
                // belongs to PROGRAM.
                program.assign(argv + i + 1, argv + argc);
                break;
            } else if (arg == "--drop") {
                const std::string v = next();
                // Splits at the first colon. "5:trailer" gives block 5 and the trailer packet,
                // while "5:3:1" hands "3:1" to parse_number as the packet.
                const auto colon = v.find(':');
                if (colon == std::string::npos)
                    throw std::invalid_argument("--drop wants BLOCK:PACKET");
                StreamFault f;
                f.kind = StreamFault::Kind::Drop;
                // The block number is parsed with a limit of 0xFFFF, matching the uint16_t it is
                // narrowed to.
                f.block_id = uint16_t(
                    keltsim::tools::parse_number(v.substr(0, colon), "--drop BLOCK", 0xFFFF));
                const std::string packet = v.substr(colon + 1);
                // The literal "trailer" selects kTrailerPacket; any other text must parse as a
                // number.
                f.packet_id = packet == "trailer"
                                  ? kTrailerPacket
                                  : keltsim::tools::parse_number(packet, "--drop PACKET");
                f.count.times = -1;
                drops.push_back(f);
            } else if (arg == "--help" || arg == "-h") {
                // Help returns at once, so arguments after it are never parsed or checked.
                usage(stdout);
                return 0;
            } else {
                throw std::invalid_argument("unknown option " + arg);
            }
        }
    } catch (const std::exception &e) {
        // Every parse error ends here with status 2, which keeps it apart from the status 1 used
        // for failures after parsing.
        std::fprintf(stderr, "keltsim_gige: %s\n", e.what());
        usage(stderr);
        return 2;
    }

    // Attempts the same creation as --private-network but only reports the outcome: status 0 on
    // success, or 1 with why_not on stderr. No camera is built in either case.
    if (check_private_network) {
        std::string why_not;
        if (!PrivateNetwork::create(why_not)) {
            std::fprintf(stderr, "keltsim_gige: %s\n", why_not.c_str());
            return 1;
        }
        return 0;
    }

    // Block the stop signals before any thread starts, then wait for them here.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // SIGCHLD is in the set so that an exiting PROGRAM wakes sigtimedwait before the 200 ms period
    // runs out.
    sigaddset(&stop_signals, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // The namespace is entered by this (main) thread before the camera's threads start,
    // so they and PROGRAM live in it (and an ordinary user's process can still enter a user
    // namespace, which needs a single thread).
    std::unique_ptr<PrivateNetwork> network;
    if (private_network) {
        std::string why_not;
        // On failure why_not holds the reason, and the tool exits 1 before any camera exists.
        network = PrivateNetwork::create(why_not);
        if (!network) {
            std::fprintf(stderr, "keltsim_gige: %s\n", why_not.c_str());
            return 1;
        }
        // An explicit --address takes precedence; the namespace's camera address is used only when
        // none was given.
        if (config.address.empty())
            config.address = PrivateNetwork::kCameraAddress;
    }

    // Stays 0 unless PROGRAM exits on its own, in which case it carries PROGRAM's status.
    int exit_status = 0;
    try {
        VirtualGigeCamera camera(config);
        for (const auto &f : drops)
            camera.add_fault(f);
        // Loss is set up only when --loss gave a probability above 0, so --seed on its own changes
        // nothing.
        if (loss > 0)
            camera.set_random_packet_loss(loss, seed);
        camera.start();
        // The ready line reports the address and port actually in use, which matters when the
        // address or port was chosen automatically. The flush is needed because stdout is fully
        // buffered when it is a pipe; without it, a reader waiting for this line would wait
        // indefinitely.
        std::printf("keltsim_gige ready %s %u\n", camera.address_text().c_str(),
                    camera.control_port());
        std::fflush(stdout);

        pid_t child = -1;
        if (!program.empty()) {
            keltsim::SpawnOptions options;
            options.search_path = true;
            // PROGRAM starts only after the camera is serving, and with --private-network it
            // starts inside the namespace this thread entered. search_path lets program[0] be a
            // bare command name. A nonzero result is an errno value and is turned into the message
            // with strerror.
            const int error = keltsim::spawn(program, options, &child);
            if (error)
                throw std::runtime_error("cannot run " + program[0] + ": " + std::strerror(error));
        }

        // Counts the log entries already printed. It persists across passes, so each entry is
        // printed once.
        size_t shown = 0;
        for (;;) {
            // 200 ms, written as 0 seconds and 200,000,000 nanoseconds.
            timespec period{0, 200 * 1000 * 1000};
            // Returns the pending signal's number, or -1 when the period passes. The code below
            // runs in either case, so the child check and the log printing happen at least every
            // 200 ms.
            const int sig = sigtimedwait(&stop_signals, nullptr, &period);
            if (child > 0) {
                int status = 0;
                // Polled with WNOHANG on every pass, whatever sig holds, so PROGRAM's exit is
                // noticed even on a pass woken by another signal or by the timeout.
                if (waitpid(child, &status, WNOHANG) == child) {
                    // A normal exit passes its code through. A death by signal maps to 128 plus
                    // the signal number, as shells report it; for example SIGKILL (9) gives 137.
                    exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    child = -1;
                    break;
                }
            }
            if (verbose) {
                // auto deduces a non-reference type, so this is a local copy and the loop reads a
                // fixed snapshot of the log.
                auto log = camera.command_log();
                for (; shown < log.size(); ++shown) {
                    const auto &e = log[shown];
                    std::fprintf(stderr, "<- %s\n",
                                 describe_gvcp_command(e.command.data(), e.command.size()).c_str());
                    // An entry with an empty ack prints only its command line.
                    if (!e.ack.empty())
                        std::fprintf(stderr, "-> %s\n",
                                     describe_gvcp_ack(e.ack.data(), e.ack.size()).c_str());
                }
            }
            if (sig == SIGINT || sig == SIGTERM) {
                // On SIGINT or SIGTERM, PROGRAM gets SIGTERM and is reaped with a blocking
                // waitpid. exit_status stays 0 in this case.
                if (child > 0) {
                    kill(child, SIGTERM);
                    waitpid(child, nullptr, 0);
                }
                break;
            }
        }
        // The totals are read after stop(). They go to stderr, so stdout carries only the ready
        // line.
        camera.stop();
        const auto s = camera.stream_stats();
        std::fprintf(stderr, "keltsim_gige: %llu images, %llu packets, %llu resent\n",
                     (unsigned long long)s.frames_sent, (unsigned long long)s.packets_sent,
                     (unsigned long long)s.packets_resent);
    } catch (const std::exception &e) {
        // Failures in constructing, starting or spawning end here with status 1.
        std::fprintf(stderr, "keltsim_gige: %s\n", e.what());
        return 1;
    }
    return exit_status;
}

// simulator_peer: a stand-in simulator for tests of the simulator link.
#include <charconv>
#include <cstring>
#include <iostream>
#include <string>

#include "peer.hpp"

namespace {

// Printed to standard output on --help, and to standard error after the message when an option is
// unknown or lacks its value.
const char* kUsage = R"(usage: simulator_peer [options]
  --id N                 simulation id (decimal, or hexadecimal with 0x); default random
  --hierarchy-id N       id written into the design hierarchy (default: --id)
  --announce-dir DIR     directory of the announcement file (default $TMPDIR/tavrin or /tmp/tavrin)
  --no-announce          write no announcement file
  --port N               listen on this loopback port (default 0: a free one)
  --print-port           print "port N", "id HEX" and "announce PATH" lines first
  --hierarchy FILE       read the design hierarchy from a JSON file
  --extra-signals N      add N bit signals (ids 1001..) in a module "load"
  --extra-integer-signals N  add N 32-bit integer signals (ids 3001..) in module "load"
  --step-fs N            simulation time per generator step (default 1000000)
  --steps-per-batch N    steps per events batch (default 100)
  --batch-interval-ms N  pause between batches while running (default 20; 0: none)
  --steps-per-second N   pace: step k goes out no earlier than k/N s after Run (replaces the pause)
  --report-every N       a report every N steps, severities in turn (default 500; 0: none)
  --end-time FS          stop the simulation at this time
  --autorun              start running at once, as if Run had arrived
  --track-all            track every element from the start
  --load                 large batches as fast as possible (steps 10000, interval 0)
  --once                 exit when the first connection ends
  --close-on-stop        close the connection after SimulationStopped
  --print-batches        print one line per events batch sent
  --script FILE          run the steps of FILE on the first connection, then exit
  --lifetime SECONDS     exit after this long
  --help
)";

// A leading 0x or 0X switches to base 16 only when at least one character follows it. For example
// "0x1F" gives 31, while "0x" alone stays in base 10, parses "0" and then fails on the "x".
bool parse_u64(const char* s, std::uint64_t& out) {
    std::string_view v(s);
    int base = 10;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        v.remove_prefix(2);
        base = 16;
    }
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out, base);
    // The whole string must be consumed, so "10s" is refused rather than read as 10. An empty
    // string, a minus sign and a value beyond 64 bits also fail.
    return ec == std::errc() && p == v.data() + v.size();
}

}  // namespace

// Options are read left to right into Options, so a later option overrides an earlier one. Zero
// for --step-fs and --steps-per-batch is raised to one. After the loop the id is checked, and
// run_peer's result becomes the exit status; usage errors exit with 2.
int main(int argc, char** argv) {
    simulator_peer::Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the next argument as this option's value. When none is left, it prints the
        // usage and exits with status 2 from inside the loop.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::cerr << "simulator_peer: " << a << " needs a value\n" << kUsage;
                std::exit(2);
            }
            return argv[++i];
        };
        // Like value, but the argument must parse as an unsigned decimal or 0x-hexadecimal number;
        // otherwise the process exits with status 2 and names the option.
        auto number = [&]() -> std::uint64_t {
            const char* v = value();
            std::uint64_t n = 0;
            if (!parse_u64(v, n)) {
                std::cerr << "simulator_peer: bad number for " << a << ": " << v << "\n";
                std::exit(2);
            }
            return n;
        };
        if (a == "--id")
            o.id = number();
        else if (a == "--hierarchy-id")
            o.hierarchy_id = number();
        else if (a == "--announce-dir")
            o.announce_dir = value();
        else if (a == "--no-announce")
            o.announce = false;
        else if (a == "--port") {
            std::uint64_t p = number();
            // Checked before narrowing, so 70000 is refused instead of wrapping around to 4464.
            if (p > 65535) {
                std::cerr << "simulator_peer: bad port\n";
                return 2;
            }
            o.port = static_cast<std::uint16_t>(p);
        } else if (a == "--print-port")
            o.print_port = true;
        else if (a == "--hierarchy")
            o.hierarchy_json = value();
        else if (a == "--extra-signals")
            o.extra_signals = static_cast<std::uint32_t>(number());
        else if (a == "--extra-integer-signals")
            o.extra_integer_signals = static_cast<std::uint32_t>(number());
        else if (a == "--step-fs")
            o.step_fs = std::max<std::uint64_t>(1, number());
        else if (a == "--steps-per-batch")
            o.steps_per_batch = std::max<std::uint64_t>(1, number());
        else if (a == "--batch-interval-ms")
            o.batch_interval_ms = number();
        else if (a == "--steps-per-second")
            o.steps_per_second = number();
        else if (a == "--report-every")
            o.report_every = number();
        else if (a == "--end-time")
            o.end_time_fs = number();
        else if (a == "--autorun")
            o.autorun = true;
        else if (a == "--track-all")
            o.track_all = true;
        else if (a == "--load") {
            // Only these two pacing values change. A --steps-per-batch or --batch-interval-ms
            // given after --load overrides it again, and one given before it is overwritten.
            o.steps_per_batch = 10000;
            o.batch_interval_ms = 0;
        } else if (a == "--once")
            o.once = true;
        else if (a == "--close-on-stop")
            o.close_on_stop = true;
        else if (a == "--print-batches")
            o.print_batches = true;
        else if (a == "--script")
            o.script = value();
        else if (a == "--lifetime")
            o.lifetime_s = std::strtod(value(), nullptr);
        else if (a == "--help" || a == "-h") {
            // Help goes to standard output with status 0, unlike the usage errors, which use
            // standard error and status 2.
            std::cout << kUsage;
            return 0;
        } else {
            std::cerr << "simulator_peer: unknown option " << a << "\n" << kUsage;
            return 2;
        }
    }
    // Only an id that was given is checked; without --id it stays unset and this test is skipped.
    // Zero and anything above the bound in the message are refused.
    if (o.id && (*o.id == 0 || *o.id > 9007199254740991ull)) {
        std::cerr << "simulator_peer: --id must lie in 1 to 9007199254740991\n";
        return 2;
    }
    return simulator_peer::run_peer(o);
}

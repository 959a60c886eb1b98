// bin/nubra-ghdl: the simulator executable stand-in (see README.md beside
// this file for the command lines).
//
// A simulation run (-r) pays whatever this program costs before GHDL starts,
// once per testcase, so -r is handled here: it becomes `ghdl -r` with the VPI
// plug-in in the same process. Every other mode goes, with its arguments
// unchanged, to the analysis script (lib/nubra-ghdl-analyse.py beside bin/),
// which rewrites GHDL's diagnostics and refuses unknown modes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// GHDL's run-time libraries (the VPI among them).
constexpr const char* kGhdlLibraryDir = "/usr/lib/ghdl/mcode";
// How long a run that the server started waits for the server to connect, in
// milliseconds (NUBRA_GHDL_SERVER_WAIT_MS sets another bound).
constexpr const char* kServerWaitMs = "2000";
constexpr const char* kPython = "/usr/bin/python3";

int fail(const std::string& message, int code) {
    const std::string line = "nubra-ghdl: " + message + "\n";
    (void)!::write(2, line.data(), line.size());
    return code;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The environment as a map that keeps the order of names it was given.
class Environment {
public:
    Environment() {
        for (char** e = environ; *e; ++e) {
            const std::string_view kv(*e);
            const auto eq = kv.find('=');
            if (eq == std::string_view::npos) continue;
            const std::string name(kv.substr(0, eq));
            if (!values_.contains(name)) order_.push_back(name);
            values_[name] = std::string(kv.substr(eq + 1));
        }
    }
    std::string get(const std::string& name) const {
        const auto it = values_.find(name);
        return it == values_.end() ? std::string() : it->second;
    }
    void set(const std::string& name, std::string value) {
        if (!values_.contains(name)) order_.push_back(name);
        values_[name] = std::move(value);
    }
    void erase(const std::string& name) { values_.erase(name); }
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& name : order_)
            if (const auto it = values_.find(name); it != values_.end())
                out.push_back(name + "=" + it->second);
        return out;
    }

private:
    std::map<std::string, std::string> values_;
    std::vector<std::string> order_;
};

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find(separator, start), text.size());
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string join(const std::vector<std::string>& parts, char separator) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

// The folder of this program's real file (bin/).
fs::path program_dir() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

std::string ghdl_program(const Environment& env) {
    if (auto named = env.get("NUBRA_GHDL_GHDL"); !named.empty()) return named;
    for (const auto& dir : split(env.get("PATH"), ':')) {
        const std::string candidate = dir + "/ghdl";
        if (is_executable_file(candidate)) return candidate;
    }
    return "/usr/bin/ghdl";
}

// The VPI plug-in that announces the run to the server, or none.
std::string vpi_plugin(const Environment& env) {
    std::error_code ec;
    if (auto named = env.get("NUBRA_GHDL_VPI"); !named.empty())
        return fs::is_regular_file(named, ec) ? named : std::string();
    const fs::path beside = program_dir().parent_path() / "lib" / "nubra_vpi.so";
    return fs::is_regular_file(beside, ec) ? beside.string() : std::string();
}

// A sanitizer build's plug-in lists the runtimes GHDL must load first.
void preload_sanitizers(const std::string& plugin, Environment& env) {
    std::ifstream listing(fs::path(plugin).replace_extension(".preload"));
    if (!listing) return;
    std::vector<std::string> runtimes;
    for (std::string line; std::getline(listing, line);) {
        const auto first = line.find_first_not_of(" \t\r");
        const auto last = line.find_last_not_of(" \t\r");
        if (first != std::string::npos) runtimes.push_back(line.substr(first, last - first + 1));
    }
    std::vector<std::string> preload = runtimes;
    for (const auto& p : split(env.get("LD_PRELOAD"), ':'))
        if (std::find(runtimes.begin(), runtimes.end(), p) == runtimes.end()) preload.push_back(p);
    env.set("LD_PRELOAD", join(preload, ':'));
    // GHDL itself is not built for leak checking.
    std::vector<std::string> options;
    if (auto given = env.get("ASAN_OPTIONS"); !given.empty()) options.push_back(given);
    options.push_back("detect_leaks=0");
    env.set("ASAN_OPTIONS", join(options, ':'));
}

int exec(const std::string& program, const std::vector<std::string>& args, const Environment& env) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto entries = env.entries();
    std::vector<char*> envp;
    for (const auto& e : entries) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    return errno;
}

int simulate(const std::vector<std::string>& args) {
    Environment env;
    bool wait = false;
    std::string name;
    bool named = false;
    std::vector<std::string> kept;
    for (const auto& a : args) {
        if (a == "--wait") {
            wait = true;
        } else if (a.starts_with("--name=")) {
            name = a.substr(7);
            named = true;
        } else {
            kept.push_back(a);
        }
    }
    if (const std::string plugin = vpi_plugin(env); !plugin.empty()) {
        // Run options go after the unit, where VUnit's command line ends. The
        // instance tree gives the plug-in the entity and architecture names.
        kept.push_back("--vpi=" + plugin);
        kept.push_back("--disp-tree=inst");
        env.set("NUBRA_VPI_WAIT", wait ? "1" : "0");
        if (named) {
            env.set("NUBRA_VPI_NAME", name);
        } else {
            env.erase("NUBRA_VPI_NAME");
        }
        // A run that the server started (it names every run) waits, bounded,
        // until the server has connected, so that a short run is seen too; a
        // run by hand starts at once.
        if (named && !wait) {
            const std::string bound = env.get("NUBRA_GHDL_SERVER_WAIT_MS");
            env.set("NUBRA_VPI_SERVER_WAIT_MS", bound.empty() ? kServerWaitMs : bound);
        } else {
            env.erase("NUBRA_VPI_SERVER_WAIT_MS");
        }
        preload_sanitizers(plugin, env);
        auto library_path = split(env.get("LD_LIBRARY_PATH"), ':');
        if (std::find(library_path.begin(), library_path.end(), kGhdlLibraryDir) == library_path.end()) {
            library_path.push_back(kGhdlLibraryDir);
            env.set("LD_LIBRARY_PATH", join(library_path, ':'));
        }
    } else {
        fail("no VPI plug-in found: the run is not announced to the server", 0);
    }
    // GHDL gets the default handling of a closed output, whatever the server ignores.
    ::signal(SIGPIPE, SIG_DFL);
    const std::string program = ghdl_program(env);
    std::vector<std::string> argv{program, "-r"};
    argv.insert(argv.end(), kept.begin(), kept.end());
    const int error = exec(program, argv, env);
    return fail("cannot start ghdl: " + std::string(std::strerror(error)), 127);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "-r") return simulate({args.begin() + 1, args.end()});
    // Analysis, and the usage and unknown-mode answers, in isolated Python.
    const std::string script = (program_dir().parent_path() / "lib" / "nubra-ghdl-analyse.py").string();
    std::vector<std::string> python{kPython, "-IS", script};
    python.insert(python.end(), args.begin(), args.end());
    std::vector<char*> python_argv;
    for (auto& a : python) python_argv.push_back(a.data());
    python_argv.push_back(nullptr);
    ::execv(kPython, python_argv.data());
    const int error = errno;
    return fail("cannot start " + std::string(kPython) + ": " + std::strerror(error), 127);
}

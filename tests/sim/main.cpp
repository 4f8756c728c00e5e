// velk-sim: runs programs with the panel's simulated devices at their fixed paths, in a private
// mount, PID and network namespace whose root is a copy-on-write overlay of the host's root.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "device_fs.hpp"
#include "network.hpp"
#include "runner.hpp"
#include "supervisor.hpp"

namespace {

// Private to the runner's mount namespace once it is mounted over.
constexpr const char* STAGE = "/tmp";

void check(int rc, const std::string& what)
{
    if (rc != 0) throw std::system_error(errno, std::generic_category(), what);
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) throw std::runtime_error("cannot read " + path);
    return text.str();
}

// Bound before /tmp is covered, so the host reaches it at its path in the results folder.
int control_socket(const std::string& results)
{
    std::string path = results + "/control.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("results folder path too long for a socket: " + results);
    std::strcpy(address.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    check(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), "bind " + path);
    return fd;
}

int blocked_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&set, sig);
    check(sigprocmask(SIG_BLOCK, &set, nullptr), "sigprocmask");
    signal(SIGPIPE, SIG_IGN);
    int fd = signalfd(-1, &set, SFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
    return fd;
}

void mount_stage()
{
    check(mount("velk-sim", STAGE, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700"), "mount tmpfs on /tmp");
    for (auto dir : {"upper", "work", "root", "dev"})
        check(mkdir((std::string{STAGE} + "/" + dir).c_str(), 0755), std::string{"mkdir "} + dir);
    std::string layers = std::string{"lowerdir=/,upperdir="} + STAGE + "/upper,workdir=" + STAGE + "/work";
    check(mount("velk-sim", (std::string{STAGE} + "/root").c_str(), "overlay", 0, layers.c_str()), "mount overlay");
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Runs a program with the panel's simulated devices in a private namespace.", "velk-sim"};
    std::string results, config_file;
    std::vector<std::string> absent, program;
    bool arm_events = false, host_network = false;
    app.add_option("--results", results, "host folder for the control socket and the command log")
        ->required()
        ->check(CLI::ExistingDirectory);
    app.add_option("--config", config_file, "file whose text becomes /velk-5827.toml")->check(CLI::ExistingFile);
    app.add_option("--absent", absent, "device files (event0, spidev, gpio, watchdog) or rm to leave out")
        ->delimiter(',')
        ->check(CLI::IsMember({"event0", "spidev", "gpio", "watchdog", "rm"}));
    app.add_flag("--arm-events", arm_events, "event0 delivers the 16-byte records of 32-bit ARM");
    app.add_flag("--host-network", host_network, "keep the caller's network instead of a private one");
    app.add_option("program", program, "program and its arguments, after --; without one, runs until stdin closes");
    CLI11_PARSE(app, argc, argv);

    try {
        if (geteuid() != 0) throw std::runtime_error("needs root for namespaces, overlayfs and FUSE");
        // First, so that the network is settled before anyone can connect to the control socket.
        if (!host_network) enter_private_network();
        SandboxOptions options{STAGE, -1, std::nullopt, {absent.begin(), absent.end()}, {}};
        if (!config_file.empty()) options.config = read_text(config_file);
        char cwd[PATH_MAX];
        options.cwd = getcwd(cwd, sizeof cwd) ? cwd : "/";
        int listener = control_socket(results);
        int signals = blocked_signals();

        check(unshare(CLONE_NEWNS), "unshare");
        check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");
        // Opened in the new namespace, where it can be bound; before /tmp is covered.
        options.results_fd = open(results.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        check(options.results_fd < 0 ? -1 : 0, "open " + results);
        mount_stage();
        DeviceFs fs{arm_events};
        fs.mount(std::string{STAGE} + "/dev");
        int link[2];
        check(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link), "socketpair");
        // Only init goes into the new PID namespace: the runner must stay able to start processes
        // (the leak checker of a sanitizer build does) after init is gone.
        auto init = static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
        check(init < 0 ? -1 : 0, "clone");
        if (init == 0) {
            int code = 1;
            try {
                close(link[0]);
                close(fs.fd());
                close(listener);
                close(signals);
                code = run_init(link[1], options);
            } catch (...) {
            }
            _exit(code);
        }
        close(link[1]);
        int code = Runner{fs, listener, link[0], signals, init, program}.run();
        unlinkat(options.results_fd, "control.sock", 0);
        return code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velk-sim: %s\n", e.what());
        return 1;
    }
}

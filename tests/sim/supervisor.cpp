/*
 * Runs as the namespace's first process. run_init arranges to die with the runner, ignores
 * terminal signals, blocks SIGCHLD, builds the root and then hands the link to Init. Init's loop
 * waits on the link and a signalfd for SIGCHLD. "spawn" forks a child that resets its signals,
 * takes the three passed descriptors as stdio and execs, while "signal" sends a signal by program
 * id. reap collects every child that has ended but reports "exit" only for programs Init started,
 * keeping both maps in step.
 */
#include "supervisor.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>

#include "link.hpp"

namespace {

[[noreturn]] void exec_program(const LinkMessage& message)
{
    sigset_t none;
    sigemptyset(&none);
    // Children inherit init's blocked SIGCHLD and ignored signals, so both are reset before exec;
    // otherwise programs would ignore SIGINT and similar signals.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    for (int i = 0; i < 3; ++i) dup2(message.fds[i], i);
    // Closes every other descriptor, the link and the original copies of the passed ones among
    // them.
    close_range(3, ~0u, 0);

    // Fields are "spawn", id, count, then the environment entries, then argv. putenv keeps
    // pointers into message, which lives until exec replaces the image.
    std::size_t env_count = std::stoul(message.fields[2]);
    for (std::size_t i = 0; i < env_count; ++i) putenv(const_cast<char*>(message.fields[3 + i].c_str()));
    std::vector<char*> argv;
    for (std::size_t i = 3 + env_count; i < message.fields.size(); ++i)
        argv.push_back(const_cast<char*>(message.fields[i].c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "velk-sim: cannot run '%s': %s\n", argv[0], std::strerror(errno));
    // 127 reports that the command could not be started.
    _exit(127);
}

int exit_status(int wait_status)
{
    // A program killed by signal 15 gives 143, as shells report it.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

class Init {
public:
    explicit Init(int link) : link_{link} {}
    int run();

private:
    void on_message(const LinkMessage& message);
    void reap();

    int link_;
    std::map<pid_t, std::string> programs_; // pid → id
    std::map<std::string, pid_t> pids_;
};

int Init::run()
{
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    // Works because run_init has blocked SIGCHLD.
    int sigfd = signalfd(-1, &child, SFD_CLOEXEC);
    send_message(link_, {"ready"});
    for (;;) {
        pollfd fds[2] = {{link_, POLLIN, 0}, {sigfd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[1].revents) {
            signalfd_siginfo info;
            // Several SIGCHLDs may merge into one, so the siginfo is only drained and reap then
            // waits for every child that has ended.
            while (::read(sigfd, &info, sizeof info) < 0 && errno == EINTR) {
            }
            reap();
        }
        if (fds[0].revents) {
            auto message = receive_message(link_);
            if (!message) return 0; // the runner has gone
            on_message(*message);
        }
    }
}

void Init::on_message(const LinkMessage& message)
{
    const auto& f = message.fields;
    // At least four fields: "spawn", id, count and one more.
    if (f.size() >= 4 && f[0] == "spawn" && message.fds.size() == 3) {
        pid_t pid = fork();
        if (pid == 0) exec_program(message);
        if (pid > 0) {
            programs_[pid] = f[1];
            pids_[f[1]] = pid;
        } else {
            // A failed fork is reported at once as an exit with status 127.
            send_message(link_, {"exit", f[1], "127"});
        }
    } else if (f.size() == 3 && f[0] == "signal") {
        // An unknown id, such as a program already reaped, is ignored.
        if (auto it = pids_.find(f[1]); it != pids_.end()) kill(it->second, std::stoi(f[2]));
    }
    // Each child has dup2'd its own copies, so init closes the received descriptors in every case.
    for (int fd : message.fds) close(fd);
}

// Orphans of the programs end up here too; only the programs' ends are reported.
void Init::reap()
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        auto it = programs_.find(pid);
        if (it == programs_.end()) continue;
        send_message(link_, {"exit", it->second, std::to_string(exit_status(status))});
        pids_.erase(it->second);
        programs_.erase(it);
    }
}

} // namespace

int run_init(int link, const SandboxOptions& options)
{
    // Init is killed when the runner dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pollfd peer{link, POLLIN, 0};
    // Catches a runner that died before prctl took effect.
    if (::poll(&peer, 1, 0) > 0 && (peer.revents & POLLHUP))
        return 1; // the runner died before the death signal was armed
    // The runner passes signals on; the programs start with the default dispositions again.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_IGN);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    // SIGCHLD is blocked before any child exists, so no child's end is lost before the signalfd is
    // made.
    sigprocmask(SIG_SETMASK, &child, nullptr);
    try {
        prepare_root(options);
    } catch (const std::exception& e) {
        // The runner prints this text and stops.
        send_message(link, {"failed", e.what()});
        return 1;
    }
    try {
        return Init{link}.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velk-sim: init: %s\n", e.what());
        return 1;
    }
}

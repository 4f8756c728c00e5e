/*
 * Runs the host-side loop: one poll covers the device file server, a signalfd, the message link to
 * the namespace's init, the control listener, standard input and every control client. The
 * listener and stdin join only after init reports "ready"; at that point the main program, if
 * there is one, is spawned under id "0" with the runner's own stdio. Control lines are buffered
 * per client, split at newlines and answered one line each, and "spawn" records which client owns
 * each program id so that init's later "exit" reaches it. stop() kills init, and the loop ends
 * only when SIGCHLD shows init reaped, returning the exit code gathered along the way.
 */
#include "runner.hpp"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <system_error>

#include "link.hpp"

namespace {

// Id reserved for the command-line program; ids handed out by spawn start at "1" from
// next_program_, so the two never clash.
constexpr const char* MAIN_PROGRAM = "0";

// Appends the newline and loops over partial sends. MSG_NOSIGNAL turns a vanished peer into an
// error return instead of SIGPIPE, and the rest of the line is then dropped.
void send_line(int fd, const std::string& text)
{
    std::string line = text + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
        auto n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // the client has gone; it hears nothing more
        sent += static_cast<std::size_t>(n);
    }
}

// Splits on whitespace; a line of only blanks gives an empty vector, which command() answers with
// "error empty command".
std::vector<std::string> split(const std::string& line)
{
    std::istringstream in{line};
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Base 0 reads "0x1e" as hex, "010" as octal and "30" as decimal. Trailing characters such as
// "30x" throw invalid_argument, and stol throws for a word with no digits or one out of range. All
// of these derive from logic_error, which on_client turns into "error bad command".
long number(const std::string& word)
{
    std::size_t used = 0;
    long value = std::stol(word, &used, 0);
    if (used != word.size()) throw std::invalid_argument(word);
    return value;
}

// Each pair of hex digits becomes one byte, so "4142" gives "AB"; an odd length throws.
std::string unhex(const std::string& hex)
{
    if (hex.size() % 2) throw std::invalid_argument(hex);
    std::string text;
    for (std::size_t i = 0; i < hex.size(); i += 2) text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return text;
}

} // namespace

// stdin is watched only when there is no main program. With a program, stdin belongs to it, so the
// runner never reads it.
Runner::Runner(DeviceFs& fs, int listener, int link, int signals, pid_t init, std::vector<std::string> program)
    : fs_{fs}, listener_{listener}, link_{link}, signals_{signals}, init_{init}, program_{std::move(program)},
      stdin_open_{program_.empty()}
{
}

int Runner::run()
{
    while (!init_ended_) {
        // The poll set is rebuilt on every pass because the listener, stdin and client sockets
        // come and go.
        std::vector<pollfd> fds{{fs_.fd(), POLLIN, 0}, {signals_, POLLIN, 0}};
        if (link_open_) fds.push_back({link_, POLLIN, 0});
        if (ready_) fds.push_back({listener_, POLLIN, 0});
        if (ready_ && stdin_open_) fds.push_back({STDIN_FILENO, POLLIN, 0});
        for (const auto& [fd, client] : clients_) fds.push_back({fd, POLLIN, 0});
        // Waits with no timeout and retries on EINTR.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        // Each ready descriptor is dispatched by identity; client sockets are whatever is left
        // after the fixed ones.
        for (const auto& p : fds) {
            if (!p.revents) continue;
            if (p.fd == fs_.fd())
                fs_.serve();
            else if (p.fd == signals_)
                on_signal();
            else if (p.fd == link_)
                on_link();
            else if (p.fd == listener_) {
                // A failed accept is ignored. Each connection gets a fresh serial, starting at 1,
                // which programs_ uses later to find it.
                int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) clients_[fd] = Client{next_serial_++, {}, {}, {}};
            } else if (p.fd == STDIN_FILENO)
                on_stdin();
            else
                on_client(p.fd);
        }
    }
    // Reached only after init has been reaped.
    return exit_code_;
}

// Repeat calls do nothing. stopping_ also makes spawn refuse, and keeps init's end from being
// reported as unexpected.
void Runner::stop()
{
    if (stopping_) return;
    stopping_ = true;
    // The loop keeps serving the device files until init is gone: a process killed in the middle
    // of a request waits for its answer.
    kill(init_, SIGKILL);
}

void Runner::on_signal()
{
    signalfd_siginfo info{};
    // A short read drops the signal.
    if (::read(signals_, &info, sizeof info) != sizeof info) return;
    if (info.ssi_signo == SIGCHLD) {
        int status;
        // WNOHANG keeps the loop running when the SIGCHLD came from another child or init is still
        // alive; only init's end is acted on.
        if (waitpid(init_, &status, WNOHANG) == init_) {
            init_ended_ = true;
            // Init ended without stop() and with no earlier error, so the run counts as failed
            // with code 1.
            if (!stopping_ && exit_code_ == 0) {
                std::fprintf(stderr, "velk-sim: the namespace ended unexpectedly\n");
                exit_code_ = 1;
            }
        }
        return;
    }
    // A signal of the terminal has reached the program already: it is in the same process group.
    if (!program_.empty() && ready_) {
        // While the main program runs, signals not sent by the kernel are forwarded to it through
        // init. Without a program, or before "ready", any such signal stops the runner.
        if (info.ssi_code != SI_KERNEL) send_message(link_, {"signal", MAIN_PROGRAM, std::to_string(info.ssi_signo)});
        return;
    }
    stop();
}

void Runner::on_link()
{
    auto message = receive_message(link_);
    // A closed link is simply no longer polled; the loop goes on until SIGCHLD reports init's end.
    if (!message) {
        link_open_ = false;
        return;
    }
    // Descriptors arriving from init are never used, so they are closed at once.
    for (int fd : message->fds) close(fd);
    const auto& f = message->fields;
    if (f.size() == 1 && f[0] == "ready") {
        ready_ = true;
        // Listening starts only now, so control clients can connect only once the root is ready;
        // up to 16 pending connections queue.
        if (listen(listener_, 16) != 0) throw std::system_error(errno, std::generic_category(), "listen");
        if (!program_.empty()) {
            // The main program gets an environment count of "0" and the runner's own stdin, stdout
            // and stderr.
            std::vector<std::string> fields{"spawn", MAIN_PROGRAM, "0"};
            fields.insert(fields.end(), program_.begin(), program_.end());
            int stdio[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
            send_message(link_, fields, stdio);
        }
    } else if (f.size() == 2 && f[0] == "failed") {
        std::fprintf(stderr, "velk-sim: %s\n", f[1].c_str());
        exit_code_ = 1;
        stop();
    } else if (f.size() == 3 && f[0] == "exit") {
        if (f[1] == MAIN_PROGRAM) {
            exit_code_ = std::stoi(f[2]);
            stop();
            return;
        }
        // An unknown id inserts a serial of 0, which no client has because serials start at 1, so
        // the report goes nowhere.
        auto serial = programs_[f[1]];
        programs_.erase(f[1]);
        for (const auto& [fd, client] : clients_)
            if (client.serial == serial) send_line(fd, "exit " + f[2]);
    }
}

void Runner::on_stdin()
{
    char buffer[256];
    // The bytes are thrown away; stdin serves only as a signal, and end of input or a hard error
    // stops the runner.
    auto got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        stdin_open_ = false;
        stop();
    }
}

void Runner::on_client(int fd)
{
    Client& client = clients_.at(fd);
    // Bytes collect in the client's input and passed descriptors in its fds, where a later "spawn"
    // picks them up.
    long got = receive_with_fds(fd, client.input, client.fds);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // On end of stream or an error, held descriptors are closed and the client is forgotten. A
    // program it started keeps running, and its exit report then finds no client.
    if (got <= 0) {
        for (int passed : client.fds) close(passed);
        close(fd);
        clients_.erase(fd);
        return;
    }
    // Only complete lines are handled; a partial line waits in input for the next read, and
    // several lines from one read are answered in order.
    for (auto end = client.input.find('\n'); end != std::string::npos; end = client.input.find('\n')) {
        std::string line = client.input.substr(0, end);
        client.input.erase(0, end + 1);
        std::string answer;
        try {
            answer = command(client, line);
        } catch (const std::logic_error&) {
            answer = "error bad command: " + line;
        }
        // An empty answer comes only from "signal", which gets no reply.
        if (!answer.empty()) send_line(fd, answer);
    }
}

std::string Runner::command(Client& client, const std::string& line)
{
    auto words = split(line);
    if (words.empty()) return "error empty command";
    const auto& verb = words[0];
    // Words must come in whole triples: "events 1 30 1 0 0 0" has 7 words and makes two events.
    // The casts cut TYPE and CODE to 16 bits.
    if (verb == "events" && words.size() % 3 == 1) {
        std::vector<KeyEvent> events;
        for (std::size_t i = 1; i < words.size(); i += 3)
            events.push_back({static_cast<std::uint16_t>(number(words[i])),
                              static_cast<std::uint16_t>(number(words[i + 1])),
                              static_cast<std::int32_t>(number(words[i + 2]))});
        fs_.inject(events);
        return "ok";
    }
    if (verb == "dropped") {
        // "dropped" alone passes no list, while "dropped held" with no codes passes an empty list.
        std::optional<std::vector<std::uint16_t>> held;
        if (words.size() > 1) {
            if (words[1] != "held") return "error bad command: " + line;
            held.emplace();
            for (std::size_t i = 2; i < words.size(); ++i)
                held->push_back(static_cast<std::uint16_t>(number(words[i])));
        }
        fs_.drop(held);
        return "ok";
    }
    if (verb == "fail" && words.size() == 4) {
        std::optional<int> error;
        // "off" clears the switch; otherwise the number is the error to fail with, and any text
        // returned by set_failure becomes the error answer.
        if (words[3] != "off") error = static_cast<int>(number(words[3]));
        auto problem = fs_.set_failure(words[1], words[2], error);
        return problem.empty() ? "ok" : "error " + problem;
    }
    if (verb == "log" && (words.size() == 2 || words.size() == 3)) {
        auto first = words.size() == 3 ? number(words[2]) : 0;
        // FIRST defaults to 0. A negative value is refused before the size_t cast, which would
        // wrap it to a huge index.
        if (first < 0) return "error bad command: " + line;
        auto json = fs_.log_json(words[1], static_cast<std::size_t>(first));
        return json.empty() ? "error unknown device '" + words[1] + "'" : json;
    }
    if (verb == "readers") return std::to_string(fs_.readers());
    if (verb == "synced") return std::to_string(fs_.synced_readers());
    if (verb == "root") return std::to_string(init_);
    if (verb == "spawn") return spawn(client, words);
    // Accepted only from a connection that has started a program; any other falls through to
    // "error bad command".
    if (verb == "signal" && words.size() == 2 && !client.program.empty()) {
        send_message(link_, {"signal", client.program, std::to_string(number(words[1]))});
        return "";
    }
    return "error bad command: " + line;
}

std::string Runner::spawn(Client& client, const std::vector<std::string>& words)
{
    // Passed descriptors are taken out of the client whatever the outcome and closed at the end.
    // Init receives its own copies through send_message, and on a refusal they are simply dropped.
    auto fds = std::move(client.fds);
    client.fds.clear();
    std::string answer = "started";
    // The hex words are the environment entries first, then at least one argument.
    std::size_t hex_words = words.size() > 2 ? words.size() - 2 : 0;
    long env_count = words.size() > 1 ? number(words[1]) : -1;
    if (!client.program.empty())
        answer = "error this connection has started a program already";
    else if (fds.size() != 3)
        answer = "error spawn needs stdin, stdout and stderr";
    else if (env_count < 0 || static_cast<std::size_t>(env_count) >= hex_words || stopping_)
        answer = "error bad command";
    if (answer == "started") {
        std::string id = std::to_string(next_program_++);
        std::vector<std::string> fields{"spawn", id, words[1]};
        // The hex words are decoded so environment entries and arguments can hold spaces and any
        // byte.
        for (std::size_t i = 2; i < words.size(); ++i) fields.push_back(unhex(words[i]));
        send_message(link_, fields, fds);
        client.program = id;
        // Maps the id to this connection's serial so that init's "exit" report is sent back here.
        programs_[id] = client.serial;
    }
    for (int fd : fds) close(fd);
    return answer;
}

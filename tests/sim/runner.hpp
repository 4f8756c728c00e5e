#pragma once
// The runner's loop: serves the device files, the control socket and the link to the namespace's
// init process on one thread, so the simulator's state needs no lock.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "device_fs.hpp"

// Control commands, one line each, answered by one line ("ok", "error ...", a number or JSON):
//   events TYPE CODE VALUE [TYPE CODE VALUE]...   queue input events for every reader
//   dropped [held CODE...]                        lost events; optionally the keys held now
//   fail DEVICE WHAT ERRNO|off                    failure switch
//   log DEVICE [FIRST]                            recorded operations (JSON), from number FIRST on
//   readers                                       open files of event0
//   synced                                        of those, the ones that have read the key state
//                                                 since they opened or lost events
//   root                                          pid (host) of a process inside the new root
//   spawn ENV_COUNT HEX...                        with stdin, stdout, stderr passed along: starts a
//                                                 program; "started", later "exit STATUS"
//   signal NUMBER                                 to the program this connection started; no answer
class Runner {
public:
    Runner(DeviceFs& fs, int listener, int link, int signals, pid_t init, std::vector<std::string> program);
    int run();

private:
    struct Client {
        std::uint64_t serial;
        std::string input;
        std::vector<int> fds;
        std::string program;
    };

    void on_signal();
    void on_link();
    void on_stdin();
    void on_client(int fd);
    std::string command(Client& client, const std::string& line);
    std::string spawn(Client& client, const std::vector<std::string>& words);
    void stop();

    DeviceFs& fs_;
    int listener_, link_, signals_;
    pid_t init_;
    std::vector<std::string> program_;
    std::map<int, Client> clients_;
    std::map<std::string, std::uint64_t> programs_; // program id → serial of the client that started it
    std::uint64_t next_serial_ = 1, next_program_ = 1;
    bool ready_ = false, stopping_ = false, init_ended_ = false, link_open_ = true, stdin_open_;
    int exit_code_ = 0;
};

#pragma once
// The root the programs see: an overlay of the host's root with the device files bound in.
#include <optional>
#include <set>
#include <string>

struct SandboxOptions {
    std::string stage;                 // the runner's private tmpfs: overlay layers, root and device files
    int results_fd;                    // the results folder of the host, bound at RESULTS_DIR
    std::optional<std::string> config; // text of the settings file, or no file
    std::set<std::string> absent;      // of "event0", "spidev", "gpio", "watchdog", "rm"
    std::string cwd;
};

inline constexpr const char* RESULTS_DIR = "/velk-sim/results";
inline constexpr const char* RECORDER_DIR = "/velk-sim/bin";

// The overlay is mounted on stage/root and the device files are served in stage/dev before this
// runs in the namespace's init process; it ends with the process chrooted into the new root.
void prepare_root(const SandboxOptions& options);

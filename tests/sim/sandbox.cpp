/*
 * Builds the programs' root under stage/root inside init's namespace. The host's results folder is
 * bound into /velk-sim along with a folder for recorder scripts, and a tmpfs /dev holds copies of
 * a few host nodes. /sys is the host's, read-only, with a tmpfs over /sys/class, and the served
 * device files and /proc are added at their usual paths. Only after chroot are the recorder
 * commands and the settings file written, so their paths resolve inside the new root. The mounts
 * must come first because they read host paths such as /proc/self/fd and /sys/class, which chroot
 * hides.
 */
#include "sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace {

// name is the key checked in SandboxOptions::absent, served is the file's name in stage/dev, and
// path is where it appears in the new root.
struct DeviceFile {
    const char* name; // as the options and the failure switches call it
    const char* served;
    const char* path;
};
constexpr std::array<DeviceFile, 4> DEVICE_FILES{{
    {"event0", "event0", "/dev/input/event0"},
    {"spidev", "spidev0.0", "/dev/spidev0.0"},
    {"gpio", "value", "/sys/class/gpio/pioD24/value"},
    {"watchdog", "watchdog", "/dev/watchdog"},
}};
// Host nodes recreated by mknod with the host's mode and device number.
constexpr std::array<const char*, 6> HOST_NODES{"null", "zero", "full", "random", "urandom", "tty"};
// The recorder folder comes first in PATH, so its "rm" and "reboot" are found before any other.
// PATH_DIRS is the same list without it.
constexpr const char* PATH = "/velk-sim/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::array<const char*, 6> PATH_DIRS{"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                               "/usr/bin",        "/sbin",          "/bin"};

void check(int rc, const std::string& what)
{
    if (rc != 0) throw std::system_error(errno, std::generic_category(), what);
}

// An existing directory is accepted. chmod always runs because the umask trims the mode given to
// mkdir.
void make_dir(const std::string& path, mode_t mode = 0755)
{
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "mkdir " + path);
    check(chmod(path.c_str(), mode), "chmod " + path);
}

void mount_tmpfs(const std::string& target, const char* options)
{
    check(mount("velk-sim", target.c_str(), "tmpfs", MS_NOSUID, options), "mount tmpfs on " + target);
}

// A bind mount ignores MS_RDONLY when it is made, hence the separate remount to make it read-only.
void bind(const std::string& source, const std::string& target, bool read_only = false)
{
    check(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), "bind " + source + " on " + target);
    if (read_only)
        check(mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
              "remount " + target + " read-only");
}

void bind_file(const std::string& source, const std::string& target)
{
    // A file can only be bound onto an existing file, so an empty one is created first.
    int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + target);
    close(fd);
    bind(source, target);
}

void write_file(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // The stream state is checked after close so that a failed flush is reported too.
    if (!out) throw std::runtime_error("cannot write " + path);
    check(chmod(path.c_str(), mode), "chmod " + path);
}

void populate_dev(const std::string& root)
{
    std::string dev = root + "/dev";
    mount_tmpfs(dev, "mode=0755");
    for (auto node : HOST_NODES) {
        struct stat st {};
        std::string host = std::string{"/dev/"} + node;
        check(stat(host.c_str(), &st), "stat " + host);
        std::string copy = dev + "/" + node;
        check(mknod(copy.c_str(), st.st_mode, st.st_rdev), "mknod " + copy);
        check(chmod(copy.c_str(), st.st_mode & 07777), "chmod " + copy);
    }
    // The links point into /proc, which is resolved when a program uses them, after /proc has been
    // mounted in the root.
    check(symlink("/proc/self/fd", (dev + "/fd").c_str()), "symlink /dev/fd");
    check(symlink("/proc/self/fd/0", (dev + "/stdin").c_str()), "symlink /dev/stdin");
    check(symlink("/proc/self/fd/1", (dev + "/stdout").c_str()), "symlink /dev/stdout");
    check(symlink("/proc/self/fd/2", (dev + "/stderr").c_str()), "symlink /dev/stderr");
    // Sticky and world-writable, as shared memory needs.
    make_dir(dev + "/shm", 01777);
    // Left empty here; event0 is bound in later unless it is absent.
    make_dir(dev + "/input");
}

// Overlayfs refuses sysfs as a layer: the host's sysfs is bound read-only, with a tmpfs on
// /sys/class that holds the host's classes again and the GPIO folder of the latch line.
void populate_sys(const std::string& root)
{
    std::string sys = root + "/sys";
    bind("/sys", sys, true);
    mount_tmpfs(sys + "/class", "mode=0755");
    DIR* classes = opendir("/sys/class");
    if (!classes) throw std::system_error(errno, std::generic_category(), "opendir /sys/class");
    while (dirent* entry = readdir(classes)) {
        std::string name = entry->d_name;
        // gpio is skipped: an empty folder of its own replaces it, and it holds pioD24, the target
        // of the "gpio" device file.
        if (name == "." || name == ".." || name == "gpio") continue;
        make_dir(sys + "/class/" + name);
        bind("/sys/class/" + name, sys + "/class/" + name, true);
    }
    closedir(classes);
    make_dir(sys + "/class/gpio");
    make_dir(sys + "/class/gpio/pioD24");
}

// The process id leads the line: ids rise in the order the namespace's processes were made,
// while recorders that run side by side append in any order. The descriptors the command was
// started with are listed first, before the shell opens anything (the listing's own directory
// shows among them).
std::string recorder(const std::string& name)
{
    // The name goes into the script text as it stands, so only plain names fit. Calling "rm -f x"
    // logs the line "PID<TAB>rm<TAB>-f<TAB>x".
    return "#!/bin/sh\n"
           "# Stands in for \"" +
           name +
           "\": records its descriptors and arguments and does nothing else.\n"
           "ls -l /proc/self/fd > " +
           RESULTS_DIR + "/descriptors.$$\n"
           "line=\"$$\t" +
           name +
           "\"\n"
           "for arg in \"$@\"; do line=\"$line\t$arg\"; done\n"
           "printf '%s\\n' \"$line\" >> " +
           RESULTS_DIR + "/commands.log\n";
}

// Runs inside the new root, so that no path can lead out to the host's files.
void install_commands(const SandboxOptions& options)
{
    // Every rm and reboot in the usual PATH folders of the new root is removed. ENOENT and ENOTDIR
    // mean there was nothing to remove.
    for (auto name : {"rm", "reboot"})
        for (auto dir : PATH_DIRS)
            if (unlink((std::string{dir} + "/" + name).c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
                throw std::system_error(errno, std::generic_category(), std::string{"remove "} + dir + "/" + name);
    // A name listed in absent gets no recorder either, so that command is missing altogether.
    for (std::string name : {"rm", "reboot"})
        if (!options.absent.contains(name)) write_file(std::string{RECORDER_DIR} + "/" + name, recorder(name), 0755);
    check(setenv("PATH", PATH, 1), "setenv PATH");
}

void install_config(const SandboxOptions& options)
{
    const char* path = "/velk-5827.toml";
    // Writes the given text to the fixed path, or removes any file already there so the program
    // finds none.
    if (options.config)
        write_file(path, *options.config, 0644);
    else if (unlink(path) != 0 && errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), "remove /velk-5827.toml");
}

} // namespace

void prepare_root(const SandboxOptions& options)
{
    std::string root = options.stage + "/root";
    make_dir(root + "/velk-sim");
    make_dir(root + RESULTS_DIR);
    make_dir(root + RECORDER_DIR);
    // Binding the /proc/self/fd entry mounts the folder that results_fd refers to.
    bind("/proc/self/fd/" + std::to_string(options.results_fd), root + RESULTS_DIR);
    populate_dev(root);
    populate_sys(root);
    for (const auto& file : DEVICE_FILES)
        if (!options.absent.contains(file.name)) bind_file(options.stage + "/dev/" + file.served, root + file.path);
    // /proc is mounted without setuid, device nodes or execution.
    check(mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), "mount /proc");

    check(chroot(root.c_str()), "chroot " + root);
    check(chdir("/"), "chdir /");
    install_commands(options);
    install_config(options);
    // If cwd does not exist in the new root, the process stays at /.
    if (chdir(options.cwd.c_str()) != 0) check(chdir("/"), "chdir /");
}

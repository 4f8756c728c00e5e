#pragma once
// The FUSE filesystem that stands in for the panel's four device files. One thread serves it:
// the kernel's requests and the control commands take turns in the runner's loop.
#include <fuse_lowlevel.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input_device.hpp"

struct SpiSettings {
    std::uint32_t mode = 0, lsb_first = 0, bits_per_word = 8, max_speed_hz = 500000;
};

class DeviceFs {
public:
    explicit DeviceFs(bool arm_records);
    ~DeviceFs();
    DeviceFs(const DeviceFs&) = delete;
    DeviceFs& operator=(const DeviceFs&) = delete;

    void mount(const std::string& dir);
    int fd() const;
    // Handles one request of the kernel, if one is there.
    void serve();

    void inject(std::span<const KeyEvent> events);
    void drop(const std::optional<std::vector<std::uint16_t>>& held);
    // what: "open", "read", "write", "ioctl" or "vanish"; no error: works again. Returns an error text.
    std::string set_failure(std::string_view device, std::string_view what, std::optional<int> error);
    // The recorded operations on the device from number `first` (0 for all) as a JSON array, or an
    // empty text for an unknown device.
    std::string log_json(std::string_view device, std::size_t first);
    std::size_t readers() const { return input_.readers(); }
    std::size_t synced_readers() const { return input_.synced_readers(); }

    // The kernel's requests; public for the table of operations only.
    void lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    void getattr(fuse_req_t req, fuse_ino_t ino);
    void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void release(fuse_req_t req, fuse_file_info* fi);
    void read(fuse_req_t req, std::size_t size, fuse_file_info* fi);
    void write(fuse_req_t req, const char* buf, std::size_t size, fuse_file_info* fi);
    void ioctl(fuse_req_t req, unsigned cmd, fuse_file_info* fi, const void* in, std::size_t in_size,
               std::size_t out_size);
    void poll(fuse_req_t req, fuse_file_info* fi, fuse_pollhandle* ph);
    void interrupted(fuse_req_t req) { interrupted_.push_back(req); }

private:
    struct Failures {
        std::optional<int> open, read, write, ioctl;
        bool vanished = false;
    };
    struct Record {
        double time;
        std::string op;
        std::uint64_t file;
        int error;
        std::string name;
        long long value;
        std::vector<std::uint8_t> data;
    };
    struct Device {
        Failures fail;
        std::vector<Record> log;
    };
    struct PendingRead {
        fuse_req_t req;
        std::size_t size;
    };
    struct OpenFile {
        fuse_ino_t node;
        fuse_pollhandle* poll = nullptr;
        std::deque<PendingRead> reads;
    };

    Device* device(fuse_ino_t node);
    Device* device(std::string_view name);
    void record(fuse_ino_t node, Record entry);
    IoctlAnswer spi_ioctl(unsigned cmd, std::span<const std::uint8_t> in);
    // Answers a read of event0 with what is queued for that file.
    void deliver(fuse_req_t req, std::uint64_t file, std::size_t size);
    // Answers waiting reads and wakes pollers after the input queues changed.
    void wake_readers();
    static void reply_failed_read(fuse_req_t req, int error);
    void answer_interrupts();

    fuse_session* session_ = nullptr;
    fuse_buf buf_{};
    bool mounted_ = false;
    InputDevice input_;
    SpiSettings spi_;
    std::array<Device, 4> devices_;
    std::map<std::uint64_t, OpenFile> files_;
    std::uint64_t next_file_ = 1;
    std::vector<fuse_req_t> interrupted_;
};

/*
 * Serves a FUSE directory of four device files (an input event file, an SPI device, a GPIO value
 * and a watchdog) from a single object that the low-level callbacks reach through the session's
 * userdata. mount starts the session, and the owner then calls serve each time the session fd is
 * readable. Each open gets a new file number that ties the file's pending reads and poll handle to
 * its node. Each device keeps its own log of records and its own failure settings, which
 * set_failure changes and log_json reports. Input comes in through inject and drop; parked reads
 * and pollers on the event file are answered or woken through wake_readers.
 */
#include "device_fs.hpp"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <stdexcept>
#include <system_error>

namespace {

// Nodes follow the root in order, so EVENT0 + i is the inode of NODES[i], and node - EVENT0
// indexes devices_ in the same order.
enum Node : fuse_ino_t { ROOT = FUSE_ROOT_ID, EVENT0, SPIDEV, GPIO, WATCHDOG };

struct NodeName {
    const char* file;
    const char* device;
};
// file is the name seen in the mounted directory; device is the name that set_failure and log_json
// are given.
constexpr std::array<NodeName, 4> NODES{{
    {"event0", "event0"},
    {"spidev0.0", "spidev"},
    {"value", "gpio"},
    {"watchdog", "watchdog"},
}};

struct SpiRequest {
    unsigned cmd;
    const char* name;
    std::uint32_t SpiSettings::*setting;
};
// The read and write forms of each request share one field, and MODE and MODE32 share mode as
// well, so a read returns whatever the last matching write stored.
constexpr std::array<SpiRequest, 10> SPI_REQUESTS{{
    {SPI_IOC_WR_MODE, "WR_MODE", &SpiSettings::mode},
    {SPI_IOC_RD_MODE, "RD_MODE", &SpiSettings::mode},
    {SPI_IOC_WR_MODE32, "WR_MODE32", &SpiSettings::mode},
    {SPI_IOC_RD_MODE32, "RD_MODE32", &SpiSettings::mode},
    {SPI_IOC_WR_LSB_FIRST, "WR_LSB_FIRST", &SpiSettings::lsb_first},
    {SPI_IOC_RD_LSB_FIRST, "RD_LSB_FIRST", &SpiSettings::lsb_first},
    {SPI_IOC_WR_BITS_PER_WORD, "WR_BITS_PER_WORD", &SpiSettings::bits_per_word},
    {SPI_IOC_RD_BITS_PER_WORD, "RD_BITS_PER_WORD", &SpiSettings::bits_per_word},
    {SPI_IOC_WR_MAX_SPEED_HZ, "WR_MAX_SPEED_HZ", &SpiSettings::max_speed_hz},
    {SPI_IOC_RD_MAX_SPEED_HZ, "RD_MAX_SPEED_HZ", &SpiSettings::max_speed_hz},
}};

// Commands missing from the table give null; spi_ioctl then answers EINVAL and request_name prints
// the number in hex.
const SpiRequest* spi_request(unsigned cmd)
{
    auto it = std::find_if(SPI_REQUESTS.begin(), SPI_REQUESTS.end(), [&](auto& r) { return r.cmd == cmd; });
    return it == SPI_REQUESTS.end() ? nullptr : &*it;
}

// Seconds since an arbitrary start with a nanosecond fraction, used as the timestamp of every log
// record.
double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The root is a directory; every device is a regular file that anyone may read and write, with its
// size left at zero.
struct stat attributes(fuse_ino_t ino)
{
    struct stat st {};
    st.st_ino = ino;
    st.st_mode = ino == ROOT ? S_IFDIR | 0755 : S_IFREG | 0666;
    st.st_nlink = ino == ROOT ? 2 : 1;
    return st;
}

// A command missing from the table prints as eight hex digits, so 0x1234 becomes "0x00001234".
std::string request_name(unsigned cmd)
{
    if (auto request = spi_request(cmd)) return request->name;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", cmd);
    return hex;
}

// Takes at most four bytes, least significant first, and leaves any missing high bytes at zero, so
// {0x01, 0x02} gives 0x0201.
std::uint32_t little_endian(std::span<const std::uint8_t> bytes)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) value |= std::uint32_t{bytes[i]} << (8 * i);
    return value;
}

// mount passes this object to the session as its userdata, so every callback finds it here.
DeviceFs& self(fuse_req_t req) { return *static_cast<DeviceFs*>(fuse_req_userdata(req)); }

// Each callback forwards to a member of the DeviceFs held in the request's userdata; flush has
// nothing to do and always succeeds.
fuse_lowlevel_ops make_ops()
{
    fuse_lowlevel_ops ops{};
    ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) { self(req).lookup(req, parent, name); };
    ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { self(req).getattr(req, ino); };
    // Truncation (the watchdog is opened with O_TRUNC) changes nothing on a device.
    ops.setattr = [](fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info*) {
        self(req).getattr(req, ino);
    };
    ops.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { self(req).open(req, ino, fi); };
    ops.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { self(req).release(req, fi); };
    ops.flush = [](fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); };
    ops.read = [](fuse_req_t req, fuse_ino_t, std::size_t size, off_t, fuse_file_info* fi) {
        self(req).read(req, size, fi);
    };
    ops.write = [](fuse_req_t req, fuse_ino_t, const char* buf, std::size_t size, off_t, fuse_file_info* fi) {
        self(req).write(req, buf, size, fi);
    };
    ops.ioctl = [](fuse_req_t req, fuse_ino_t, unsigned cmd, void*, fuse_file_info* fi, unsigned, const void* in,
                   std::size_t in_size, std::size_t out_size) { self(req).ioctl(req, cmd, fi, in, in_size, out_size); };
    ops.poll = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph) { self(req).poll(req, fi, ph); };
    return ops;
}

const fuse_lowlevel_ops OPS = make_ops();

} // namespace

DeviceFs::DeviceFs(bool arm_records) : input_{arm_records} {}

// Poll handles still kept by open files are destroyed, and the buffer that
// fuse_session_receive_buf allocated is freed, before the unmount and the session's destruction.
DeviceFs::~DeviceFs()
{
    for (auto& [id, file] : files_)
        if (file.poll) fuse_pollhandle_destroy(file.poll);
    std::free(buf_.mem);
    if (mounted_) fuse_session_unmount(session_);
    if (session_) fuse_session_destroy(session_);
}

void DeviceFs::mount(const std::string& dir)
{
    // The first entry is the program name; the options set the name and subtype that the mount
    // shows.
    const char* argv[] = {"velk-sim", "-o", "fsname=velk-sim,subtype=velk-sim"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    session_ = fuse_session_new(&args, &OPS, sizeof OPS, this);
    fuse_opt_free_args(&args);
    if (!session_) throw std::runtime_error("cannot start the FUSE session");
    if (fuse_session_mount(session_, dir.c_str()) != 0)
        throw std::runtime_error("cannot mount the device files on " + dir);
    mounted_ = true;
    // Requests are read only when poll reports one, so a read never blocks the loop.
    if (fcntl(fd(), F_SETFL, O_NONBLOCK) != 0 || fcntl(fd(), F_SETFD, FD_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "fcntl /dev/fuse");
}

int DeviceFs::fd() const { return fuse_session_fd(session_); }

// Handles at most one request per call. EAGAIN or EINTR, or a read of nothing, means no request is
// waiting; the exit check then reports an unmount as an error.
void DeviceFs::serve()
{
    int got = fuse_session_receive_buf(session_, &buf_);
    if (got > 0)
        fuse_session_process_buf(session_, &buf_);
    else if (got < 0 && got != -EAGAIN && got != -EINTR)
        throw std::system_error(-got, std::generic_category(), "reading /dev/fuse");
    else if (fuse_session_exited(session_))
        throw std::runtime_error("the device files were unmounted");
    // Interrupts recorded by interrupted() while the request was processed are answered here,
    // after it has finished.
    answer_interrupts();
}

DeviceFs::Device* DeviceFs::device(fuse_ino_t node)
{
    // The root and any unknown node have no device and give null.
    return node >= EVENT0 && node <= WATCHDOG ? &devices_[node - EVENT0] : nullptr;
}

DeviceFs::Device* DeviceFs::device(std::string_view name)
{
    for (std::size_t i = 0; i < NODES.size(); ++i)
        if (name == NODES[i].device) return &devices_[i];
    return nullptr;
}

// The node must be one of the four device nodes, because device() returns null for any other.
void DeviceFs::record(fuse_ino_t node, Record entry) { device(node)->log.push_back(std::move(entry)); }

void DeviceFs::lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    for (std::size_t i = 0; i < NODES.size(); ++i) {
        // A vanished device cannot be found by name, so new opens fail with ENOENT, while files
        // already open stay in files_.
        if (parent != ROOT || std::string_view{name} != NODES[i].file || devices_[i].fail.vanished) continue;
        fuse_entry_param entry{};
        entry.ino = EVENT0 + i;
        entry.attr = attributes(entry.ino);
        fuse_reply_entry(req, &entry);
        return;
    }
    fuse_reply_err(req, ENOENT);
}

void DeviceFs::getattr(fuse_req_t req, fuse_ino_t ino)
{
    Device* dev = device(ino);
    // The root always has attributes; a device has them only until it vanishes.
    if (ino != ROOT && (!dev || dev->fail.vanished)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    auto st = attributes(ino);
    fuse_reply_attr(req, &st, 0);
}

void DeviceFs::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    Device* dev = device(ino);
    if (!dev || dev->fail.vanished) {
        fuse_reply_err(req, ino == ROOT ? EISDIR : ENOENT);
        return;
    }
    // The number is taken even when the open is made to fail, so the failed attempt is logged
    // under a file number of its own.
    std::uint64_t id = next_file_++;
    if (dev->fail.open) {
        record(ino, {now(), "open", id, *dev->fail.open, "", fi->flags, {}});
        fuse_reply_err(req, *dev->fail.open);
        return;
    }
    fi->fh = id;
    // direct_io sends every read and write to these handlers instead of the page cache, and
    // nonseekable lets the handlers ignore offsets.
    fi->direct_io = 1;
    fi->nonseekable = 1;
    files_[id] = OpenFile{ino, nullptr, {}};
    // Only event0 files get input state; release calls input_.close for every file, whatever its
    // node.
    if (ino == EVENT0) input_.open(id);
    record(ino, {now(), "open", id, 0, "", fi->flags, {}});
    fuse_reply_open(req, fi);
}

void DeviceFs::release(fuse_req_t req, fuse_file_info* fi)
{
    auto it = files_.find(fi->fh);
    if (it != files_.end()) {
        if (it->second.poll) fuse_pollhandle_destroy(it->second.poll);
        input_.close(fi->fh);
        record(it->second.node, {now(), "close", fi->fh, 0, "", 0, {}});
        files_.erase(it);
    }
    fuse_reply_err(req, 0);
}

void DeviceFs::read(fuse_req_t req, std::size_t size, fuse_file_info* fi)
{
    auto it = files_.find(fi->fh);
    if (it == files_.end()) {
        fuse_reply_err(req, EBADF);
        return;
    }
    OpenFile& file = it->second;
    // An injected read failure comes before every other case and covers all four devices; a
    // failure of 0 reads as end of file.
    if (auto error = device(file.node)->fail.read) {
        reply_failed_read(req, *error);
        return;
    }
    // Reads from the other device files always return nothing.
    if (file.node != EVENT0) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    // A buffer smaller than one input record cannot hold any event, so it is refused with EINVAL.
    if (size < input_.record_size()) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    // A read is answered at once only when no earlier read on the file is waiting, so parked reads
    // keep their order.
    if (file.reads.empty() && input_.readable(fi->fh) > 0) {
        deliver(req, fi->fh, size);
        return;
    }
    // The flags of each read are the file's current ones, so O_NONBLOCK set after the open counts.
    if (fi->flags & O_NONBLOCK) {
        fuse_reply_err(req, EAGAIN);
        return;
    }
    // The request stays unanswered until wake_readers delivers to it or an interrupt removes it.
    file.reads.push_back({req, size});
    fuse_req_interrupt_func(
        req, [](fuse_req_t r, void* fs) { static_cast<DeviceFs*>(fs)->interrupted(r); }, this);
}

void DeviceFs::write(fuse_req_t req, const char* buf, std::size_t size, fuse_file_info* fi)
{
    auto it = files_.find(fi->fh);
    if (it == files_.end()) {
        fuse_reply_err(req, EBADF);
        return;
    }
    fuse_ino_t node = it->second.node;
    auto error = device(node)->fail.write;
    auto bytes = reinterpret_cast<const std::uint8_t*>(buf);
    // The write is logged with its bytes even when it fails; error holds the injected errno, or 0
    // on success.
    record(node, {now(), "write", fi->fh, error.value_or(0), "", 0, {bytes, bytes + size}});
    if (error)
        fuse_reply_err(req, *error);
    else
        fuse_reply_write(req, size);
}

// Direction and size come from the command itself. WR_BITS_PER_WORD carries one byte, so {0x08}
// stores 8; RD_MAX_SPEED_HZ returns the four bytes of max_speed_hz, least significant first. A
// write with fewer bytes than its size gets EINVAL.
IoctlAnswer DeviceFs::spi_ioctl(unsigned cmd, std::span<const std::uint8_t> in)
{
    auto request = spi_request(cmd);
    if (!request) return {-EINVAL, {}};
    std::size_t size = _IOC_SIZE(cmd);
    if (_IOC_DIR(cmd) == _IOC_WRITE) {
        if (in.size() < size) return {-EINVAL, {}};
        spi_.*request->setting = little_endian(in.first(size));
        return {0, {}};
    }
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(spi_.*request->setting >> (8 * i));
    return {0, std::move(out)};
}

void DeviceFs::ioctl(fuse_req_t req, unsigned cmd, fuse_file_info* fi, const void* in, std::size_t in_size,
                     std::size_t out_size)
{
    auto it = files_.find(fi->fh);
    if (it == files_.end()) {
        fuse_reply_err(req, EBADF);
        return;
    }
    fuse_ino_t node = it->second.node;
    std::span<const std::uint8_t> input{static_cast<const std::uint8_t*>(in), in_size};
    auto error = device(node)->fail.ioctl;
    // An injected ioctl failure overrides all handling; nodes other than event0 and spidev answer
    // ENOTTY.
    IoctlAnswer answer = error            ? IoctlAnswer{-*error, {}}
                         : node == EVENT0 ? input_.ioctl(fi->fh, cmd, input, out_size)
                         : node == SPIDEV ? spi_ioctl(cmd, input)
                                          : IoctlAnswer{-ENOTTY, {}};
    // Only event0 ioctls go unlogged here. The logged value is the input of a write or the output
    // of a read.
    if (node != EVENT0) {
        auto value = little_endian(_IOC_DIR(cmd) == _IOC_WRITE ? input : std::span{answer.out});
        record(node, {now(), "ioctl", fi->fh, answer.result < 0 ? -answer.result : 0, request_name(cmd), value, {}});
    }
    if (answer.result < 0)
        fuse_reply_err(req, -answer.result);
    else
        fuse_reply_ioctl(req, answer.result, answer.out.data(), answer.out.size());
}

void DeviceFs::poll(fuse_req_t req, fuse_file_info* fi, fuse_pollhandle* ph)
{
    // Every file always reports itself writable; only an open event0 file can also report input or
    // an error.
    unsigned revents = POLLOUT | POLLWRNORM;
    auto it = files_.find(fi->fh);
    if (it != files_.end() && it->second.node == EVENT0) {
        // The kernel hands a new handle with every wait; only the latest one can still wake it.
        if (ph) {
            if (it->second.poll) fuse_pollhandle_destroy(it->second.poll);
            it->second.poll = std::exchange(ph, nullptr);
        }
        if (input_.readable(fi->fh) > 0) revents |= POLLIN | POLLRDNORM;
        // An injected read failure wakes pollers so that their next read meets the error.
        if (devices_[0].fail.read) revents |= POLLIN | POLLERR;
    }
    // Any handle that was not kept, such as one for a file other than event0, is destroyed so it
    // is not leaked.
    if (ph) fuse_pollhandle_destroy(ph);
    fuse_reply_poll(req, revents);
}

// A read failure of 0 is the end of the file.
void DeviceFs::reply_failed_read(fuse_req_t req, int error)
{
    if (error == 0)
        fuse_reply_buf(req, nullptr, 0);
    else
        fuse_reply_err(req, error);
}

// The log value counts whole records delivered, so 48 bytes taken with 24-byte records logs 2.
void DeviceFs::deliver(fuse_req_t req, std::uint64_t file, std::size_t size)
{
    auto data = input_.take(file, size);
    record(EVENT0, {now(), "read", file, 0, "", static_cast<long long>(data.size() / input_.record_size()), {}});
    fuse_reply_buf(req, reinterpret_cast<const char*>(data.data()), data.size());
}

// Queued reads are answered in order until the file has nothing left to read. With a read failure
// set, all of them get that failure instead. Pollers of each event0 file are notified even when no
// read was waiting.
void DeviceFs::wake_readers()
{
    auto read_error = devices_[0].fail.read;
    for (auto& [id, file] : files_) {
        if (file.node != EVENT0) continue;
        while (!file.reads.empty() && (read_error || input_.readable(id) > 0)) {
            auto [req, size] = file.reads.front();
            file.reads.pop_front();
            if (read_error) {
                reply_failed_read(req, *read_error);
                continue;
            }
            deliver(req, id, size);
        }
        if (file.poll) fuse_lowlevel_notify_poll(file.poll);
    }
}

// A request that has already been answered is no longer in any queue, so it is skipped and never
// answered twice.
void DeviceFs::answer_interrupts()
{
    for (auto req : interrupted_) {
        for (auto& [id, file] : files_) {
            auto pending = std::find_if(file.reads.begin(), file.reads.end(), [&](auto& r) { return r.req == req; });
            if (pending != file.reads.end()) {
                file.reads.erase(pending);
                fuse_reply_err(req, EINTR);
                break;
            }
        }
    }
    interrupted_.clear();
}

// The injection is logged with its event count whatever happens to it; readers are woken only when
// input_.inject returns true.
void DeviceFs::inject(std::span<const KeyEvent> events)
{
    record(EVENT0, {now(), "inject", 0, 0, "", static_cast<long long>(events.size()), {}});
    if (input_.inject(events)) wake_readers();
}

void DeviceFs::drop(const std::optional<std::vector<std::uint16_t>>& held)
{
    input_.drop(held);
    wake_readers();
}

// Returns an empty string on success and a message otherwise. An empty error clears the failure;
// for vanish, any value at all hides the device. Only a read failure set on event0 answers its
// parked reads at once.
std::string DeviceFs::set_failure(std::string_view name, std::string_view what, std::optional<int> error)
{
    Device* dev = device(name);
    if (!dev) return "unknown device '" + std::string{name} + "'";
    Failures& fail = dev->fail;
    if (what == "vanish")
        fail.vanished = error.has_value();
    else if (what == "open")
        fail.open = error;
    else if (what == "read")
        fail.read = error;
    else if (what == "write")
        fail.write = error;
    else if (what == "ioctl")
        fail.ioctl = error;
    else
        return "unknown failure '" + std::string{what} + "'";
    if (dev == &devices_[0] && what == "read" && error) wake_readers();
    return "";
}

// Starts at index first, so a caller can fetch only records added since its last call; an unknown
// device gives an empty string rather than "[]". Record bytes are written as two hex digits each.
std::string DeviceFs::log_json(std::string_view name, std::size_t first)
{
    const Device* dev = device(name);
    if (!dev) return "";
    std::string json = "[";
    char head[160];
    for (std::size_t i = first; i < dev->log.size(); ++i) {
        const auto& r = dev->log[i];
        // A string longer than "[" means a record is already written, so this one needs a leading
        // comma.
        std::snprintf(head, sizeof head, "%s{\"t\":%.9f,\"op\":\"%s\",\"file\":%llu,\"errno\":%d,\"value\":%lld",
                      json.size() > 1 ? "," : "", r.time, r.op.c_str(), static_cast<unsigned long long>(r.file),
                      r.error, r.value);
        json += head;
        if (!r.name.empty()) json += ",\"name\":\"" + r.name + "\"";
        json += ",\"data\":\"";
        for (auto byte : r.data) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", byte);
            json += hex;
        }
        json += "\"}";
    }
    return json + "]";
}

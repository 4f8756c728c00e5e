/*
 * Keeps what evdev keeps for one key device: the set of held keys and, for each reader id, a queue
 * of timestamped events, how many of them form complete packets, the reader's clock and whether it
 * has read the key state. inject and drop fill every reader's queue through push, which makes
 * events readable only once SYN_REPORT or SYN_DROPPED closes a packet. take turns readable events
 * into records, and ioctl answers the evdev queries, where EVIOCGKEY folds queued key events into
 * the state it returns. A reader must be opened before take, readable or ioctl can find it.
 */
#include "input_device.hpp"

#include <linux/input.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

constexpr std::array<std::uint16_t, 10> PANEL_KEYS{2, 3, 4, 13, 14, 15, 24, 25, 26, 34};
constexpr std::array<std::uint16_t, 2> EVENT_TYPES{EV_SYN, EV_KEY};
constexpr std::string_view NAME = "velk-sim panel keys";
constexpr std::string_view PHYS = "velk-sim/input0";
constexpr std::string_view UNIQ = "";

// Bitmasks are arrays of longs in the kernel: the length it reports is rounded up to whole longs.
std::vector<std::uint8_t> bitmask(unsigned max, std::span<const std::uint16_t> set)
{
    // Sized for bits 0..max in 64-bit words: KEY_MAX (767) needs (767+63)/64 = 12 words, so 96
    // bytes with 8-byte longs; every code in set must be at most max.
    std::vector<std::uint8_t> bits((max + 63) / 64 * sizeof(long));
    for (auto bit : set) bits[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    return bits;
}

// The highest code of each event type, or -1 for a type the kernel does not know.
int max_code(unsigned type)
{
    switch (type) {
    case EV_SYN:
        return EV_MAX; // EVIOCGBIT(0) answers with the event types
    case EV_KEY:
        return KEY_MAX;
    case EV_REL:
        return REL_MAX;
    case EV_ABS:
        return ABS_MAX;
    case EV_MSC:
        return MSC_MAX;
    case EV_SW:
        return SW_MAX;
    case EV_LED:
        return LED_MAX;
    case EV_SND:
        return SND_MAX;
    case EV_FF:
        return FF_MAX;
    default:
        return -1;
    }
}

// Variable-length requests copy at most what the caller asked for and return the length copied.
IoctlAnswer copy_out(std::vector<std::uint8_t> data, std::size_t out_size)
{
    data.resize(std::min(data.size(), out_size));
    return {static_cast<int>(data.size()), std::move(data)};
}

IoctlAnswer text_out(std::string_view text, std::size_t out_size)
{
    std::vector<std::uint8_t> data(text.begin(), text.end());
    // The terminating NUL is part of the answer and of the reported length, unless out_size cuts
    // it off.
    data.push_back(0);
    return copy_out(std::move(data), out_size);
}

template <typename T>
IoctlAnswer value_out(const T& value)
{
    std::vector<std::uint8_t> data(sizeof value);
    std::memcpy(data.data(), &value, sizeof value);
    // Fixed-size requests report 0 and copy the whole value, whatever out_size is.
    return {0, std::move(data)};
}

bool ends_packet(const KeyEvent& event)
{
    // Both codes close a packet, so a SYN_DROPPED on its own is readable at once.
    return event.type == EV_SYN && (event.code == SYN_REPORT || event.code == SYN_DROPPED);
}

void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

} // namespace

// operator[] creates a reader with the defaults; opening an id that is already open leaves its
// queue as it is.
void InputDevice::open(std::uint64_t reader) { readers_[reader]; }

void InputDevice::close(std::uint64_t reader) { readers_.erase(reader); }

std::size_t InputDevice::synced_readers() const
{
    return static_cast<std::size_t>(
        std::count_if(readers_.begin(), readers_.end(), [](const auto& entry) { return entry.second.synced; }));
}

void InputDevice::push(Reader& reader, const KeyEvent& event)
{
    Queued queued{{}, event};
    // Stamped now in the reader's own clock, so readers with different EVIOCSCLOCKID settings see
    // different times for the same event.
    clock_gettime(reader.clock, &queued.time);
    reader.queue.push_back(queued);
    // Events after the last packet end stay queued but unreadable: after KEY, SYN_REPORT, KEY the
    // visible count stays 2 until the next report.
    if (ends_packet(event)) reader.visible = reader.queue.size();
}

bool InputDevice::inject(std::span<const KeyEvent> events)
{
    bool completed = false;
    for (const auto& event : events) {
        // The held set changes even with no reader open, so a reader that opens later and asks
        // EVIOCGKEY sees these keys; codes at or past KEY_COUNT are queued but not tracked.
        if (event.type == EV_KEY && event.code < KEY_COUNT) held_[event.code] = event.value != 0;
        for (auto& [id, reader] : readers_) push(reader, event);
        completed = completed || ends_packet(event);
    }
    return completed;
}

void InputDevice::drop(const std::optional<std::vector<std::uint16_t>>& held)
{
    // Without held, the key state stays as it was; either way each reader is left with one
    // readable SYN_DROPPED and counts as synced again only after EVIOCGKEY.
    if (held) {
        held_.reset();
        for (auto code : *held)
            if (code < KEY_COUNT) held_[code] = true;
    }
    for (auto& [id, reader] : readers_) {
        reader.queue.clear();
        reader.visible = 0;
        reader.synced = false;
        push(reader, {EV_SYN, SYN_DROPPED, 0});
    }
}

std::size_t InputDevice::record_size() const { return arm_records_ ? 16 : sizeof(input_event); }

std::size_t InputDevice::readable(std::uint64_t reader) const
{
    auto it = readers_.find(reader);
    return it == readers_.end() ? 0 : it->second.visible;
}

std::vector<std::uint8_t> InputDevice::take(std::uint64_t id, std::size_t max_bytes)
{
    std::vector<std::uint8_t> out;
    auto it = readers_.find(id);
    if (it == readers_.end()) return out;
    Reader& reader = it->second;
    // Whole records only: with 24-byte records and max_bytes 100 the count is 4, below one record
    // nothing is taken, and partial packets are never handed out.
    std::size_t count = std::min(reader.visible, max_bytes / record_size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto& [time, event] = reader.queue.front();
        auto usec = static_cast<std::uint32_t>(time.tv_nsec / 1000);
        if (arm_records_) {
            // Seconds and microseconds as 32-bit words, then type and code as 16-bit words and the
            // value as a 32-bit word, all little-endian.
            put_le(out, static_cast<std::uint32_t>(time.tv_sec), 4);
            put_le(out, usec, 4);
            put_le(out, event.type, 2);
            put_le(out, event.code, 2);
            put_le(out, static_cast<std::uint32_t>(event.value), 4);
        } else {
            input_event record{};
            record.input_event_sec = time.tv_sec;
            record.input_event_usec = usec;
            record.type = event.type;
            record.code = event.code;
            record.value = event.value;
            auto bytes = reinterpret_cast<const std::uint8_t*>(&record);
            out.insert(out.end(), bytes, bytes + sizeof record);
        }
        reader.queue.pop_front();
        --reader.visible;
    }
    return out;
}

// As the kernel does when the key state is read: queued key events are already part of that
// state, so they go, and so do the reports they leave empty.
void InputDevice::flush_keys(Reader& reader)
{
    std::deque<Queued> kept;
    std::size_t visible = 0;
    bool empty_packet = false; // a leading report is kept
    for (const auto& queued : reader.queue) {
        const auto& event = queued.event;
        bool report = event.type == EV_SYN && event.code == SYN_REPORT;
        // Trace: DROPPED, KEY, REPORT keeps only DROPPED, one visible; REPORT, KEY, REPORT keeps
        // the first REPORT and drops the second, whose packet would now be empty.
        if (event.type == EV_KEY || (report && empty_packet)) continue;
        kept.push_back(queued);
        empty_packet = ends_packet(event);
        if (empty_packet) visible = kept.size();
    }
    reader.queue = std::move(kept);
    reader.visible = visible;
}

std::vector<std::uint8_t> InputDevice::key_bits(bool held_only) const
{
    if (!held_only) return bitmask(KEY_MAX, PANEL_KEYS);
    std::vector<std::uint16_t> held;
    for (std::uint16_t code = 0; code < KEY_COUNT; ++code)
        if (held_[code]) held.push_back(code);
    return bitmask(KEY_MAX, held);
}

IoctlAnswer InputDevice::read_request(Reader& reader, unsigned nr, std::size_t out_size)
{
    // Each event type has its own EVIOCGBIT number from that of type 0 on; the offset is the type,
    // and EV_SYN answers with the supported types instead of codes.
    if (nr >= _IOC_NR(EVIOCGBIT(0, 0)) && nr < _IOC_NR(EVIOCGBIT(EV_CNT, 0))) {
        unsigned type = nr - _IOC_NR(EVIOCGBIT(0, 0));
        int max = max_code(type);
        if (max < 0) return {-EINVAL, {}};
        if (type == EV_SYN) return copy_out(bitmask(EV_MAX, EVENT_TYPES), out_size);
        if (type == EV_KEY) return copy_out(key_bits(false), out_size);
        // Known types this device has no codes for answer with a mask of the kernel's length and
        // no bit set.
        return copy_out(bitmask(static_cast<unsigned>(max), {}), out_size);
    }
    // EVIOCGABS carries the axis in the low bits up to ABS_MAX; masking them out matches a query
    // for any axis, answered with a zeroed input_absinfo.
    if ((nr & ~ABS_MAX) == _IOC_NR(EVIOCGABS(0))) return value_out(input_absinfo{});
    switch (nr) {
    case _IOC_NR(EVIOCGNAME(0)):
        return text_out(NAME, out_size);
    case _IOC_NR(EVIOCGPHYS(0)):
        return text_out(PHYS, out_size);
    case _IOC_NR(EVIOCGUNIQ(0)):
        return text_out(UNIQ, out_size);
    case _IOC_NR(EVIOCGPROP(0)):
        return copy_out(bitmask(INPUT_PROP_MAX, {}), out_size);
    case _IOC_NR(EVIOCGKEY(0)):
        // Queued key events are folded into the state before it is returned, and the reader counts
        // as synced until drop clears it.
        flush_keys(reader);
        reader.synced = true;
        return copy_out(key_bits(true), out_size);
    case _IOC_NR(EVIOCGLED(0)):
        return copy_out(bitmask(LED_MAX, {}), out_size);
    case _IOC_NR(EVIOCGSND(0)):
        return copy_out(bitmask(SND_MAX, {}), out_size);
    case _IOC_NR(EVIOCGSW(0)):
        return copy_out(bitmask(SW_MAX, {}), out_size);
    default:
        return {-EINVAL, {}};
    }
}

IoctlAnswer InputDevice::ioctl(std::uint64_t id, unsigned cmd, std::span<const std::uint8_t> in, std::size_t out_size)
{
    auto it = readers_.find(id);
    // An id not opened, or a request outside the 'E' family, fails with EINVAL.
    if (it == readers_.end() || _IOC_TYPE(cmd) != 'E') return {-EINVAL, {}};
    Reader& reader = it->second;
    switch (cmd) {
    case EVIOCGVERSION:
        return value_out(int{EV_VERSION});
    case EVIOCGID:
        return value_out(input_id{BUS_HOST, 1, 1, 1});
    case EVIOCGREP:
        return value_out(std::array<unsigned, 2>{250, 33});
    case EVIOCSREP:
        return {0, {}};
    case EVIOCSCLOCKID: {
        int clock = 0;
        // The argument must be exactly one int, and only the realtime, monotonic and boottime
        // clocks are accepted.
        if (in.size() != sizeof clock) return {-EINVAL, {}};
        std::memcpy(&clock, in.data(), sizeof clock);
        if (clock != CLOCK_REALTIME && clock != CLOCK_MONOTONIC && clock != CLOCK_BOOTTIME) return {-EINVAL, {}};
        // With the same clock or an empty queue only the setting changes, with no SYN_DROPPED.
        if (clock != reader.clock && !reader.queue.empty()) {
            // The kernel drops what is queued in the old clock and says so.
            reader.queue.clear();
            reader.visible = 0;
            // Set before push, so the SYN_DROPPED is stamped in the new clock.
            reader.clock = clock;
            push(reader, {EV_SYN, SYN_DROPPED, 0});
        }
        reader.clock = clock;
        return {0, {}};
    }
    default:
        if (_IOC_DIR(cmd) == _IOC_READ) return read_request(reader, _IOC_NR(cmd), out_size);
        return {-EINVAL, {}};
    }
}

#pragma once
// The simulated key device: what the kernel's evdev keeps for one input device and its readers.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

struct KeyEvent {
    std::uint16_t type;
    std::uint16_t code;
    std::int32_t value;
};

// The answer to a device request: the result the caller sees (or -errno) and the bytes copied out.
struct IoctlAnswer {
    int result;
    std::vector<std::uint8_t> out;
};

class InputDevice {
public:
    // arm_records: reads deliver the 16-byte record of 32-bit ARM instead of the host's input_event.
    explicit InputDevice(bool arm_records) : arm_records_{arm_records} {}

    void open(std::uint64_t reader);
    void close(std::uint64_t reader);
    std::size_t readers() const { return readers_.size(); }
    // Readers that have read the key state since they opened or lost events: no key queued for
    // them from then on is folded into it.
    std::size_t synced_readers() const;

    // Queues the events for every reader; true when a packet was completed (readers may wake).
    bool inject(std::span<const KeyEvent> events);
    // Lost events: every reader's queue is replaced by SYN_DROPPED. With held, the key state becomes
    // exactly those keys without any event, so a resync sees the difference.
    void drop(const std::optional<std::vector<std::uint16_t>>& held);

    std::size_t record_size() const;
    // Complete packets only, as the kernel delivers them.
    std::size_t readable(std::uint64_t reader) const;
    std::vector<std::uint8_t> take(std::uint64_t reader, std::size_t max_bytes);

    IoctlAnswer ioctl(std::uint64_t reader, unsigned cmd, std::span<const std::uint8_t> in, std::size_t out_size);

private:
    struct Queued {
        timespec time;
        KeyEvent event;
    };
    struct Reader {
        std::deque<Queued> queue;
        std::size_t visible = 0;
        clockid_t clock = CLOCK_REALTIME;
        bool synced = false;
    };
    static constexpr std::size_t KEY_COUNT = 0x300;

    void push(Reader& reader, const KeyEvent& event);
    void flush_keys(Reader& reader);
    IoctlAnswer read_request(Reader& reader, unsigned nr, std::size_t out_size);
    std::vector<std::uint8_t> key_bits(bool held_only) const;

    bool arm_records_;
    std::bitset<KEY_COUNT> held_;
    std::map<std::uint64_t, Reader> readers_;
};

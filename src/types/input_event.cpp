/*
 * Decodes one key-device record, reading each field in order through a cursor that advances by the
 * field's size. Bytes after the last field are ignored.
 */
#include "input_event.hpp"

#include "panel_error.hpp"

namespace {

// Reads little-endian fields one after another from a byte buffer.
class FieldReader {
public:
    explicit FieldReader(std::span<const std::uint8_t> buffer) : rest_(buffer) {}

    template <class T>
    bool read(T& out)
    {
        if (rest_.size() < sizeof(T)) return false;
        std::uint32_t bits = 0;
        // Byte i lands at bit 8*i: bytes 01 02 read as a uint16_t give 0x0201.
        for (std::size_t i = 0; i < sizeof(T); ++i) bits |= std::uint32_t{rest_[i]} << (8 * i);
        // For the signed value field the cast keeps the bit pattern: bytes FF FF FF FF give -1.
        out = static_cast<T>(bits);
        rest_ = rest_.subspan(sizeof(T));
        return true;
    }

private:
    std::span<const std::uint8_t> rest_;
};

} // namespace

Result<InputEvent> parse_input_event(std::span<const std::uint8_t> buffer)
{
    FieldReader reader(buffer);
    InputEvent event{};
    // The chain stops at the first field that no longer fits in what remains.
    if (reader.read(event.tv_sec) && reader.read(event.tv_usec) && reader.read(event.type) &&
        reader.read(event.code) && reader.read(event.value))
        return event;
    return Error(PanelError::kbd("Failed conversion to int"));
}

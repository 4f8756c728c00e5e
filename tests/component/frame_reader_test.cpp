/*
 * Tests a reader of frames whose four-byte big-endian length counts the length field itself, over
 * a real loopback TCP connection. `play` runs a script in which the peer sends or resets, and each
 * reader step must give no frame yet, a body, or an error with exact text. Frames are built by
 * hand, so a test can send partial, split, merged or out-of-range frames. The last tests check end
 * of stream, waits that are abandoned mid-frame, and a `FrameBuffer` fed one byte at a time with
 * no socket.
 */
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "frame_reader.hpp"
#include "runtime/completion.hpp"
#include "support/destination.hpp"
#include "support/runtime.hpp"
#include "vgpi_api.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// `ours` is the end the reader reads from; the test writes to `peer` and resets it.
struct Pair {
    tcp::socket ours;
    tcp::socket peer;
};

// Connects first and then accepts the pending connection, so both ends are open before the pair is
// returned; a failed accept is only marked as a failed expectation.
asio::awaitable<Pair> loopback_pair()
{
    const auto executor = co_await asio::this_coro::executor;
    Destination destination(executor);
    tcp::socket ours(executor);
    co_await ours.async_connect(destination.acceptor.local_endpoint(), asio::use_awaitable);
    EXPECT_TRUE(co_await destination.accept());
    co_return Pair{std::move(ours), std::move(destination.peer)};
}

// One step that may wait for bytes; nullopt when none came within the limit.
asio::awaitable<std::optional<FrameStep>> step_within(FrameReader& reader, std::chrono::milliseconds limit)
{
    // Named first: g++ 12 miscompiles a co_await in a condition of a coroutine without locals.
    const bool stepped = co_await rt::completes_within(reader, limit);
    // When no step completed within the limit, the reader is left as it was and no step is taken.
    if (!stepped) co_return std::nullopt;
    co_return reader.step();
}

// The body is the bytes 0, 1, 2, … and its size is not checked against `length`, so short or
// invalid frames can be built: (11, 5) gives 9 bytes of an 11-byte frame.
Bytes frame_with_length(std::uint32_t length, std::size_t body_bytes)
{
    Bytes bytes{std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8), std::uint8_t(length)};
    for (std::size_t i = 0; i < body_bytes; ++i) bytes.push_back(std::uint8_t(i));
    return bytes;
}

// Drops the four-byte length field.
Bytes body_of(const Bytes& frame) { return Bytes(frame.begin() + 4, frame.end()); }

// `a` is taken by value, so the caller's bytes stay as they are.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Both are 11 bytes long with a length field of 11, so each is one whole frame.
const Bytes COMMAND{0x00, 0x00, 0x00, 0x0B, 0x00, 0x02, 0x00, 0x04, 0x01, 0x00, 0x01};
const Bytes ANSWER{0x00, 0x00, 0x00, 0x0B, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00};
const Bytes COMMAND_BODY = body_of(COMMAND);
const Bytes ANSWER_BODY = body_of(ANSWER);

// What the peer does, or what the next step must give.
struct Op {
    enum Kind {
        Send,   // the peer writes `bytes`
        Reset,  // the peer resets the connection
        Read,   // a step that reads: no frame yet
        Length, // a step without I/O that takes a length field
        Body,   // a step without I/O that gives `bytes`
        Fail,   // a step that gives the error `text`
        Idle,   // no step completes without new bytes
    } kind;
    Bytes bytes = {};
    std::string text = {};
};

// True for a step that succeeded without a body, as a read or the taking of a length gives.
bool is_no_frame_yet(std::optional<FrameStep>& step) { return step && *step && !step->value(); }

std::string describe(std::optional<FrameStep>& step)
{
    if (!step) return "no step";
    if (!*step) return "error " + step->error().report();
    if (!step->value()) return "no frame yet";
    return "body of " + std::to_string(step->value()->size()) + " bytes";
}

// Send, Reset and Idle go straight to the next op with no step check. Read and Fail may wait up to
// 5 s for bytes. Length and Body must be ready without I/O: when `poll` is false, `step` stays
// empty and the check fails.
asio::awaitable<Status> play(std::vector<Op> ops)
{
    Pair pair = co_await loopback_pair();
    FrameReader reader(pair.ours);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        SCOPED_TRACE("op " + std::to_string(i));
        std::optional<FrameStep> step;
        switch (op.kind) {
        case Op::Send:
            asio::write(pair.peer, asio::buffer(op.bytes));
            continue;
        case Op::Reset:
            // A zero linger makes `close` send a reset, so the reader's next read fails with
            // "connection reset" and does not see an end of stream.
            pair.peer.set_option(asio::socket_base::linger(true, 0));
            pair.peer.close();
            continue;
        case Op::Idle:
            EXPECT_FALSE(reader.poll());
            continue;
        case Op::Read:
        case Op::Fail:
            step = co_await step_within(reader, 5s);
            break;
        case Op::Length:
        case Op::Body:
            if (reader.poll()) step = reader.step();
            break;
        }
        // Fail needs an error with exactly `text`; Body needs a success whose body equals `bytes`;
        // Read and Length need a success with no body.
        const bool as_expected =
            step && (op.kind == Op::Fail ? !*step && step->error().report() == op.text
                                         : *step && (op.kind == Op::Body ? step->value() == op.bytes : !step->value()));
        EXPECT_TRUE(as_expected) << "got " << describe(step);
    }
    co_return Status{};
}

} // namespace

TEST(FrameReader, StepSequences)
{
    // 9 of the 11 bytes its length claims.
    const Bytes partial = frame_with_length(11, 5);
    // Length 1024, the largest that is accepted, sent as 600 bytes and then 424, so the length is
    // taken before the body is complete.
    const Bytes largest = frame_with_length(1024, 1020);
    const struct {
        const char* name;
        std::vector<Op> ops;
    } cases[] = {
        {"whole frame in one read",
         {{Op::Send, COMMAND}, {Op::Read}, {Op::Length}, {Op::Body, COMMAND_BODY}, {Op::Idle}}},
        {"3 bytes then 8",
         {{Op::Send, Bytes(COMMAND.begin(), COMMAND.begin() + 3)},
          {Op::Read},
          {Op::Idle},
          {Op::Send, Bytes(COMMAND.begin() + 3, COMMAND.end())},
          {Op::Read},
          {Op::Length},
          {Op::Body, COMMAND_BODY}}},
        {"two frames in one read, four steps without reading again",
         {{Op::Send, cat(COMMAND, ANSWER)},
          {Op::Read},
          {Op::Length},
          {Op::Body, COMMAND_BODY},
          {Op::Length},
          {Op::Body, ANSWER_BODY},
          {Op::Idle}}},
        {"longer body passed whole",
         {{Op::Send, frame_with_length(13, 9)}, {Op::Read}, {Op::Length}, {Op::Body, body_of(frame_with_length(13, 9))}}},
        {"largest length in two reads",
         {{Op::Send, Bytes(largest.begin(), largest.begin() + 600)},
          {Op::Read},
          {Op::Length},
          {Op::Idle},
          {Op::Send, Bytes(largest.begin() + 600, largest.end())},
          {Op::Read},
          {Op::Body, body_of(largest)}}},
        {"partial frame, then the peer stops", {{Op::Send, partial}, {Op::Read}, {Op::Length}, {Op::Idle}}},
        {"length 0", {{Op::Send, cat(frame_with_length(0, 0), COMMAND)}, {Op::Read}, {Op::Fail, {}, "Frame length 0 out of range"}}},
        {"length 3", {{Op::Send, frame_with_length(3, 7)}, {Op::Read}, {Op::Fail, {}, "Frame length 3 out of range"}}},
        {"length 10", {{Op::Send, frame_with_length(10, 6)}, {Op::Read}, {Op::Fail, {}, "Frame length 10 out of range"}}},
        {"length 1025", {{Op::Send, frame_with_length(1025, 0)}, {Op::Read}, {Op::Fail, {}, "Frame length 1025 out of range"}}},
        {"length error after a good frame",
         {{Op::Send, cat(ANSWER, frame_with_length(4, 0))},
          {Op::Read},
          {Op::Length},
          {Op::Body, ANSWER_BODY},
          {Op::Fail, {}, "Frame length 4 out of range"}}},
        {"read error", {{Op::Reset}, {Op::Fail, {}, "Connection reset by peer (os error 104)"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run(play(c.ops), 2);
    }
}

// A branch that counts how often the select looks at the reader.
struct Counted {
    FrameReader& reader;
    int polls = 0;
    // The comma operator counts the poll and then returns the reader's answer.
    bool poll() { return ++polls, reader.poll(); }
    void arm(const rt::NotifierPtr& notifier) { reader.arm(notifier); }
    void disarm() { reader.disarm(); }
};

TEST(FrameReader, EndOfStreamGivesNoFrameOnceAndThenNeverWakes)
{
    run([]() -> asio::awaitable<Status> {
        Pair pair = co_await loopback_pair();
        FrameReader reader(pair.ours);
        asio::write(pair.peer, asio::buffer(frame_with_length(11, 5)));
        // After these 9 bytes the reader sees end of stream with its frame still short by 2 bytes.
        pair.peer.shutdown(tcp::socket::shutdown_send);
        // The read, the taking of the length, and the end of stream each give a step with no
        // frame.
        for (const char* step : {"read", "length", "end of stream"}) {
            std::optional<FrameStep> got = co_await step_within(reader, 5s);
            EXPECT_TRUE(is_no_frame_yet(got)) << step << ": " << describe(got);
        }
        Counted counted{reader};
        EXPECT_FALSE(co_await rt::completes_within(counted, 300ms)) << "no frame may complete after end of stream";
        // A reader that kept waking its task would be polled again and again during the 300 ms.
        EXPECT_LE(counted.polls, 2) << "the reader must not wake its task after end of stream";
        co_return Status{};
    }(), 2);
}

namespace {

asio::awaitable<Status> abandoned_waits()
{
    Pair pair = co_await loopback_pair();
    FrameReader reader(pair.ours);
    // The length field and 2 body bytes.
    asio::write(pair.peer, asio::buffer(COMMAND.data(), 6));
    std::optional<FrameStep> step = co_await step_within(reader, 5s); // reads 6
    EXPECT_TRUE(is_no_frame_yet(step));
    // The length is ready without I/O because its bytes are already buffered.
    EXPECT_TRUE(reader.poll()); // takes the length
    EXPECT_EQ(reader.step().value(), std::nullopt);
    // Each wait gives up after 20 ms; the 2 buffered body bytes and the taken length must outlive
    // all three.
    for (int abandoned = 0; abandoned < 3; ++abandoned) {
        const bool stepped = (co_await step_within(reader, 20ms)).has_value();
        EXPECT_FALSE(stepped) << "nothing more was sent";
    }
    // The last 5 body bytes finish the frame: 2 kept and 5 new make the 7-byte body.
    asio::write(pair.peer, asio::buffer(COMMAND.data() + 6, 5));
    step = co_await step_within(reader, 5s); // reads 5
    EXPECT_TRUE(is_no_frame_yet(step));
    EXPECT_TRUE(reader.poll());
    EXPECT_EQ(reader.step().value(), COMMAND_BODY);
    co_return Status{};
}

} // namespace

TEST(FrameReader, AbandonedWaitKeepsBytesAndState) { run(abandoned_waits(), 2); }

TEST(FrameBuffer, BytesFedOneByOne)
{
    FrameBuffer buffer;
    const Bytes stream = cat(COMMAND, ANSWER);
    std::vector<Bytes> bodies;
    int lengths = 0;
    for (std::uint8_t byte : stream) {
        // Writes one byte into the buffer's free space and commits it; the inner loop then takes
        // every step that this byte makes ready.
        buffer.room()[0] = byte;
        buffer.filled(1);
        while (std::optional<FrameStep> step = buffer.take()) {
            ASSERT_TRUE(*step);
            if (step->value()) bodies.push_back(*step->value());
            else ++lengths;
        }
    }
    // One length step per frame, apart from its body step.
    EXPECT_EQ(lengths, 2);
    EXPECT_EQ(bodies, (std::vector<Bytes>{COMMAND_BODY, ANSWER_BODY}));
    // Both frames were taken whole, so no byte is left buffered.
    EXPECT_EQ(buffer.buffered(), 0u);
}

#pragma once
// Reads a request's header and body with a bound on every byte held for it. The parser alone
// counts its header limit per call and drops each field it has parsed, so over many reads a
// header section would have no bound; and it holds a chunk's line, or the last chunk with its
// trailer section, whole until it parses it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "web/settings_form.hpp"

// A request's body goes into the settings form as it arrives, so that no body is ever held: the
// settings post is the only request whose body is read.
struct FormBody {
    using value_type = SettingsFormReader;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& form) : form_(form)
        {
        }
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec)
        {
            ec = {};
            std::size_t taken = 0;
            for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
                form_.put({static_cast<const char*>(buffer.data()), buffer.size()});
                taken += buffer.size();
            }
            return taken;
        }
        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& form_;
    };
};

using RequestParser = boost::beast::http::request_parser<FormBody>;

// What a connection asks its socket for at a time.
inline constexpr std::size_t READ_SIZE = 4096;
// The request line, the fields and the empty line that ends them.
inline constexpr std::size_t HEADER_LIMIT = 8192;
// A chunk's line with its extensions, or the last chunk's with the trailer section, each with
// the line end of the data before it.
inline constexpr std::size_t CHUNK_FRAMING_LIMIT = 8192;

enum class ReadError { chunk_header_too_long = 1, trailer_section_too_large, bare_line_feed };
boost::system::error_code make_error_code(ReadError e);
template <>
struct boost::system::is_error_code_enum<ReadError> : std::true_type {};

// The bytes buffered and not yet parsed.
std::string_view unread(const boost::beast::flat_buffer& buffer);

// Both end in the parser's errors (header_limit past HEADER_LIMIT), a socket's, or one above;
// end_of_stream when the client ends its side before a request, partial_message inside one.
boost::asio::awaitable<boost::system::error_code> read_header(boost::asio::ip::tcp::socket& socket,
                                                              boost::beast::flat_buffer& buffer,
                                                              RequestParser& parser);
boost::asio::awaitable<boost::system::error_code> read_body(boost::asio::ip::tcp::socket& socket,
                                                            boost::beast::flat_buffer& buffer, RequestParser& parser);

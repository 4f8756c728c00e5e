#pragma once
// Reads a request's header and body with a bound on every byte held for it. The parser alone
// counts its header limit per call and drops each field it has parsed, so over many reads a
// header section would have no bound; and it holds a chunk's line, or the last chunk with its
// trailer section, whole until it parses it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string_view>
#include <type_traits>

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// What a connection asks its socket for at a time.
inline constexpr std::size_t READ_SIZE = 4096;
// The request line, the fields and the empty line that ends them.
inline constexpr std::size_t HEADER_LIMIT = 8192;
// A chunk's line with its extensions, or the last chunk's with the trailer section, each with
// the line end of the data before it.
inline constexpr std::size_t CHUNK_FRAMING_LIMIT = 8192;

enum class ReadError { chunk_header_too_long = 1, trailer_section_too_large };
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

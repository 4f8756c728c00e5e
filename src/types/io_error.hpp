#pragma once
// Error values for the error codes of socket and resolver operations.
#include "error.hpp"

namespace boost::system {
class error_code;
}

// An operating-system error as "<strerror> (os error N)"; any other code by its message.
Error io_error(const boost::system::error_code& code);

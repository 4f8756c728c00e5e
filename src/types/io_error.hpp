#pragma once
// Error values for the error codes of socket and resolver operations.
#include <boost/system/error_code.hpp>

#include "error.hpp"

// An operating-system error as "<strerror> (os error N)"; any other code by its message.
Error io_error(const boost::system::error_code& code);

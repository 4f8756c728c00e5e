/*
 * Converts Boost error codes into Error values, keeping the OS error number whenever the code
 * carries one.
 */
#include "io_error.hpp"

#include <boost/system/error_code.hpp>

Error io_error(const boost::system::error_code& code)
{
    if (code.category() == boost::system::system_category() || code.category() == boost::system::generic_category())
        return Error::os(code.value());
    return Error(code.message());
}

#pragma once
// Decoding of "application/x-www-form-urlencoded" request bodies.
#include <string_view>

#include "error.hpp"
#include "web/response.hpp"

// The pairs in body order, "+" and percent escapes decoded; or the decoder's
// message when the body is not a valid query string.
Result<FormPairs> decode_form_body(std::string_view body);

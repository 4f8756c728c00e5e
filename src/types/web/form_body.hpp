#pragma once
// Decoding of "application/x-www-form-urlencoded" request bodies.
#include <string_view>

#include "web/response.hpp"

// The pairs in body order, decoded as browsers encode them: split at "&", the
// first "=" splits key and value, "+" is a blank, "%" and two hex digits is that
// byte and any other "%" stays. Invalid UTF-8 becomes U+FFFD, so every text can
// go into a page. Never fails: only the form's own reading refuses a body.
FormPairs decode_form_body(std::string_view body);

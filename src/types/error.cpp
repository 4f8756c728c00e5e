/*
 * Builds and prints chains of error texts. An operating-system error gets the strerror text with
 * its number, `context` pushes a new outermost text, and `report` lays the chain out outermost
 * first with its causes below.
 */
#include "error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

Error Error::os(int errnum)
{
    char buf[128];
    // GNU strerror_r returns the text, which may not live in buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return Error(std::string(text) + " (os error " + std::to_string(errnum) + ")");
}

Error Error::last_os() { return os(errno); }

Error Error::context(std::string outer) &&
{
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
}

namespace {

void append_indented(std::string& out, const std::string& text, const char* indent)
{
    for (char c : text) {
        out += c;
        if (c == '\n') out += indent;
    }
}

} // namespace

std::string Error::report() const
{
    std::string out = chain_.front();
    if (chain_.size() == 1) return out;
    out += "\n\nCaused by:";
    // A single cause is shown unnumbered; longer chains number their causes from 0.
    if (chain_.size() == 2) {
        out += "\n    ";
        append_indented(out, chain_[1], "    ");
        return out;
    }
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        out += "\n";
        std::string index = std::to_string(i - 1);
        // For cause index "0" this gives four spaces, then "0: ", seven columns in all, which
        // matches the seven-space indent of that cause's continuation lines.
        out += std::string(index.size() < 5 ? 5 - index.size() : 0, ' ') + index + ": ";
        append_indented(out, chain_[i], "       ");
    }
    return out;
}

int exit_status(const Status& result)
{
    if (result) return 0;
    std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
    return 1;
}

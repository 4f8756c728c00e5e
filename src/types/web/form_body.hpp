#pragma once
// Decoding of "application/x-www-form-urlencoded" request bodies as they arrive.
#include <cstddef>
#include <string>
#include <string_view>

// Takes a body's pairs piece by piece: the decoded bytes of a key, then of its value, each in
// any number of pieces (none for an empty one), then the pair's end.
class FormSink {
public:
    virtual void key(std::string_view bytes) = 0;
    virtual void value(std::string_view bytes) = 0;
    virtual void pair_end() = 0;

protected:
    ~FormSink() = default;
};

// Decodes as browsers encode: split at "&" (empty pairs are dropped), the first "=" splits key
// and value, "+" is a blank, "%" and two hex digits is that byte and any other "%" stays. Holds
// nothing between pieces of the body but an escape that a piece's end cut.
class FormDecoder {
public:
    void put(std::string_view body, FormSink& sink);
    // After the last piece.
    void finish(FormSink& sink);

private:
    class Output;
    void take(char c, Output& out);
    void flush_escape(Output& out);

    bool in_value_ = false;
    bool in_pair_ = false;
    char escape_[2] = {};       // "%" and at most one hex digit of an escape not yet complete
    std::size_t escape_size_ = 0;
};

// Invalid UTF-8 becomes U+FFFD, as browsers decode, so that every text can go into a page.
std::string valid_utf8(std::string_view bytes);

#pragma once
// The header of an answer as the server sends it: the status line, the handler's fields, then
// Content-Length, Date and, where the version needs it to say what follows, Connection.
#include <string>
#include <vector>

#include "web/response.hpp"

class AnswerHeads {
public:
    // Formats the fields of every asset's answer: those answers are the same on every request.
    AnswerHeads();

    // Writes the header into `head`, which keeps its capacity from one answer to the next.
    // `version` is 10 or 11, as the request's line gave it.
    void write(std::string& head, const WebResponse& answer, unsigned version, bool keep_alive) const;

private:
    struct Formatted {
        WebResponse answer; // without its body
        std::string fields; // the handler's fields and Content-Length
    };
    const std::string* formatted_fields(const WebResponse& answer) const;

    std::vector<Formatted> assets_; // by the address of their static body
};

/*
 * PanelError pairs a kind with a text payload. Because the constructor is private, it is built
 * only through one named factory per kind. display prefixes the payload by kind, and the
 * conversion to Error carries that display text. This lets a PanelError be returned where an Error
 * is expected, as parse_input_event does.
 */
#pragma once
// The error kind of the system's own parsers.
#include <string>
#include <string_view>

#include "error.hpp"

class PanelError {
public:
    enum class Kind { Generic, Template, TemplateIO, Kbd, Ip };

    static PanelError generic(std::string_view text) { return {Kind::Generic, std::string(text)}; }
    static PanelError templ(std::string_view text) { return {Kind::Template, std::string(text)}; }
    // Keeps only the message text of the I/O error, not the error itself.
    static PanelError template_io(const Error& io) { return {Kind::TemplateIO, io.message()}; }
    static PanelError kbd(std::string_view text) { return {Kind::Kbd, std::string(text)}; }
    static PanelError ip(std::string_view text) { return {Kind::Ip, std::string(text)}; }

    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }
    // The text per kind is the prefix table in display; only the payload varies.
    std::string display() const;
    // As one element of an error chain; it never has a cause.
    operator Error() const { return Error(display()); }

    // Two errors are equal when both kind and payload match.
    bool operator==(const PanelError&) const = default;

private:
    PanelError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
};

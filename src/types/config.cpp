/*
 * Reads, checks, writes and persists the panel settings as TOML. Parsing goes through toml++ and
 * read_panel. A panel may be a table with dst_port, dst_adr and enabled, or an array of at least
 * three values in that order, and the first problem found rejects the whole file with a message
 * naming the panel and key. Writing builds the text by hand in to_toml. It then replaces the file
 * through a temporary file, fsync and rename, and syncs the folder last.
 */
#include "config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

// Compiled into this unit alone, without exceptions, so that no toml++ error escapes as one.
#define TOML_HEADER_ONLY 1
// With exceptions off, toml::parse reports failure inside its result, which Config::parse tests
// with !document.
#define TOML_EXCEPTIONS 0
// to_toml builds its text by hand, so the library's output formatters are left out.
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace {

// Gives messages such as "panel_1.dst_port: missing".
Error bad(std::string_view panel, std::string_view key, std::string_view problem)
{
    return Error(std::string(panel) + "." + std::string(key) + ": " + std::string(problem));
}

Result<PanelConfig> read_panel(const toml::table& root, std::string_view name)
{
    const toml::node* node = root.get(name);
    if (!node) return Error("missing " + std::string(name));

    const toml::node* port = nullptr;
    const toml::node* adr = nullptr;
    const toml::node* enabled = nullptr;
    if (const toml::table* table = node->as_table()) {
        port = table->get("dst_port");
        adr = table->get("dst_adr");
        enabled = table->get("enabled");
    } else if (const toml::array* array = node->as_array()) {
        // Elements past the third are ignored.
        if (array->size() < 3) return Error(std::string(name) + ": fewer than three elements");
        port = array->get(0);
        adr = array->get(1);
        enabled = array->get(2);
    } else {
        return Error(std::string(name) + ": neither a table nor an array");
    }

    if (!port) return bad(name, "dst_port", "missing");
    if (!adr) return bad(name, "dst_adr", "missing");
    if (!enabled) return bad(name, "enabled", "missing");
    const auto* port_value = port->as_integer();
    // Checked before the narrowing cast in the return below, so 70000 is rejected instead of
    // wrapping to 4464.
    if (!port_value || port_value->get() < 0 || port_value->get() > 65535)
        return bad(name, "dst_port", "not an integer from 0 to 65535");
    const auto* adr_value = adr->as_string();
    if (!adr_value) return bad(name, "dst_adr", "not a string");
    const auto* enabled_value = enabled->as_boolean();
    if (!enabled_value) return bad(name, "enabled", "not a boolean");

    return PanelConfig{static_cast<std::uint16_t>(port_value->get()), adr_value->get(), enabled_value->get()};
}

// A TOML basic string; only texts written by hand ever need an escape.
void append_quoted(std::string& out, std::string_view text)
{
    out += '"';
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
}

// Always written in table form, one of the two forms read_panel accepts.
void append_panel(std::string& out, std::string_view name, const PanelConfig& panel)
{
    out += '[';
    out += name;
    out += "]\ndst_port = ";
    out += std::to_string(panel.dst_port);
    out += "\ndst_adr = ";
    append_quoted(out, panel.dst_adr);
    out += "\nenabled = ";
    out += panel.enabled ? "true" : "false";
    out += '\n';
}

Result<std::string> read_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::last_os();
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // The error is taken before close, which could otherwise overwrite errno.
            Error error = Error::last_os();
            ::close(fd);
            return error;
        }
    }
    ::close(fd);
    return text;
}

Status write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        // A write of zero bytes would otherwise repeat forever.
        if (n == 0) return Error("failed to write whole buffer");
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A fresh file each time, so that its mode is 0666 less the creation mask.
Status write_new_file(const std::string& path, std::string_view text)
{
    // O_EXCL below fails on an existing file, such as a temporary left by an interrupted save, so
    // it is removed first; ENOENT just means there was nothing to remove.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::last_os();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return Error::last_os();
    Status status = write_all(fd, text);
    // The data reaches the disk before the rename makes the new name point to it.
    if (status && ::fsync(fd) != 0) status = Error::last_os();
    // A close error is reported only when nothing failed earlier, so the first error is the one
    // returned.
    if (::close(fd) != 0 && status) status = Error::last_os();
    return status;
}

// Makes the rename itself survive a power cut.
Status sync_folder(const std::string& path)
{
    std::string folder = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent, so the current folder is synced; "/velk-5827.toml"
    // gives "/".
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::last_os();
    Status status;
    if (::fsync(fd) != 0) status = Error::last_os();
    ::close(fd);
    return status;
}

// A power cut at any point leaves either the old file or the new one, never a short one.
Status replace_file(const std::string& path, std::string_view text)
{
    // The temporary sits beside the target, so the rename stays within one filesystem, where it is
    // atomic.
    const std::string temporary = path + ".tmp";
    Status status = write_new_file(temporary, text);
    if (status && ::rename(temporary.c_str(), path.c_str()) != 0) status = Error::last_os();
    if (!status) {
        ::unlink(temporary.c_str());
        return status;
    }
    // If only the folder sync fails, the new file is already in place but the error is still
    // returned.
    return sync_folder(path);
}

} // namespace

Config Config::defaults()
{
    return Config{{10010, "127.0.0.1", true}, {10011, "127.0.0.1", true}};
}

Result<Config> Config::load() { return load_from(CONFIG_PATH); }

Result<Config> Config::load_from(const std::string& path)
{
    Result<std::string> text = read_file(path);
    if (!text) return std::move(text).error();
    return parse(*text);
}

Result<Config> Config::parse(std::string_view text)
{
    toml::parse_result document = toml::parse(text);
    if (!document) {
        const toml::parse_error& error = document.error();
        return Error(std::string(error.description()) + " at line " + std::to_string(error.source().begin.line) +
                     ", column " + std::to_string(error.source().begin.column));
    }
    Result<PanelConfig> panel_1 = read_panel(document.table(), "panel_1");
    if (!panel_1) return std::move(panel_1).error();
    Result<PanelConfig> panel_2 = read_panel(document.table(), "panel_2");
    if (!panel_2) return std::move(panel_2).error();
    return Config{std::move(*panel_1), std::move(*panel_2)};
}

Status Config::save() const { return save_to(CONFIG_PATH); }

Status Config::save_to(const std::string& path) const { return replace_file(path, to_toml()); }

std::string Config::to_toml() const
{
    std::string out;
    append_panel(out, "panel_1", panel_1);
    out += '\n';
    append_panel(out, "panel_2", panel_2);
    return out;
}

// Any id other than First gives panel_2.
PanelConfig Config::panel(PanelId panel) const { return panel == PanelId::First ? panel_1 : panel_2; }

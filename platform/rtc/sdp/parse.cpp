/*
 * Parses a whole session description text. LineReader yields non-blank lines with their numbers;
 * SessionDescription::parse requires "v=0" first, refuses control characters, and feeds each later
 * line to Builder, which routes it by its letter into the session or the latest media section.
 * finish then demands an o= line and at least one m= line. The first failure stops parsing and
 * returns an error naming the line number.
 */
#include <utility>

#include <fmt/format.h>

#include "platform/rtc/sdp/attributes.hpp"
#include "platform/rtc/sdp/session_description.hpp"
#include "platform/rtc/sdp/tokens.hpp"

namespace platform::rtc::sdp {

namespace {

struct Line {
    size_t number;  // counted from 1, blank lines included
    std::string_view text;
};

// Yields the non-blank lines of a text whose lines end in LF or CRLF, the last one possibly in
// neither.
class LineReader {
  public:
    explicit LineReader(std::string_view text) : rest_(text) {}

    std::optional<Line> next() {
        while (!rest_.empty()) {
            // With no LF left, substr takes the rest, so a last line without a line end is still
            // read.
            size_t end = rest_.find('\n');
            std::string_view text = rest_.substr(0, end);
            rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
            // Counted before the blank check so the numbers match the text, blank lines included.
            ++number_;
            // One CR is removed, turning CRLF endings into plain lines.
            if (text.ends_with('\r')) {
                text.remove_suffix(1);
            }
            // Whitespace-only lines are skipped; the returned text itself is not trimmed.
            if (!detail::trim(text).empty()) {
                return Line{number_, text};
            }
        }
        return std::nullopt;
    }

  private:
    std::string_view rest_;
    size_t number_ = 0;
};

tl::unexpected<SdpError> fail(const Line& line, std::string_view reason) {
    return tl::make_unexpected(SdpError{fmt::format("line {}: {}", line.number, reason)});
}

tl::unexpected<SdpError> invalid_line(const Line& line, std::string_view why) {
    // {:.2} prints only the first two characters, the "x=" prefix, as in "invalid o= line ...".
    return fail(line, fmt::format("invalid {:.2} line \"{}\": {}", line.text, line.text, why));
}

std::optional<Origin> parse_origin(std::string_view value) {
    auto f = detail::split_fields(value);
    // Six fields: user, session id, version, then network type, address type and address, the last
    // three stored unchecked.
    if (f.size() != 6) {
        return std::nullopt;
    }
    auto id = detail::parse_number<uint64_t>(f[1]);
    auto version = detail::parse_number<uint64_t>(f[2]);
    if (!id || !version) {
        return std::nullopt;
    }
    return Origin{std::string(f[0]), *id, *version, std::string(f[3]), std::string(f[4]),
                  std::string(f[5])};
}

tl::expected<MediaSection, std::string> parse_media_line(std::string_view value) {
    auto f = detail::split_fields(value);
    // At least one format after kind, port and protocol.
    if (f.size() < 4) {
        return tl::make_unexpected("expected \"<kind> <port> <protocol> <format>...\"");
    }
    auto port = detail::parse_number<uint16_t>(f[1]);
    if (!port) {
        return tl::make_unexpected(fmt::format("port \"{}\" is not a valid number", f[1]));
    }
    MediaSection m;
    m.kind = std::string(f[0]);
    m.port = *port;
    m.protocol = std::string(f[2]);
    m.formats.assign(f.begin() + 3, f.end());
    return m;
}

// Builds the description line by line; a line before the first m= belongs to the session.
class Builder {
  public:
    explicit Builder(SdpType type) { d_.type = type; }

    tl::expected<void, SdpError> add(const Line& line) {
        if (line.text.size() < 2 || line.text[1] != '=') {
            return fail(line,
                        fmt::format("expected \"<letter>=<value>\", found \"{}\"", line.text));
        }
        std::string_view value = line.text.substr(2);
        // Taken afresh for each line, since push_back in add_section may move the sections.
        MediaSection* section = d_.media.empty() ? nullptr : &d_.media.back();
        switch (line.text[0]) {
            case 'v':
                // The first v= line is consumed by parse, so any v= that reaches here is a repeat.
                return fail(line, "a second v= line");
            case 'm':
                return add_section(line, value);
            case 'a':
                return add_attribute(line, section, value);
            case 'o':
                // An o= inside a section, a c= at session level and s= or t= inside a section all
                // drop through to the kept lines.
                if (!section) {
                    return set_origin(line, value);
                }
                break;
            case 'c':
                if (section) {
                    section->connection = std::string(value);
                    return {};
                }
                break;
            case 's':
            case 't':
                if (!section) {
                    (line.text[0] == 's' ? d_.name : d_.timing) = std::string(value);
                    return {};
                }
                break;
        }
        (section ? section->other_lines : d_.other_lines).emplace_back(line.text);
        return {};
    }

    // Rvalue-qualified so the description is moved out, leaving the builder spent.
    tl::expected<SessionDescription, SdpError> finish() && {
        if (!has_origin_) {
            return tl::make_unexpected(SdpError{"missing o= line"});
        }
        if (d_.media.empty()) {
            return tl::make_unexpected(SdpError{"missing m= line"});
        }
        return std::move(d_);
    }

  private:
    tl::expected<void, SdpError> set_origin(const Line& line, std::string_view value) {
        auto origin = parse_origin(value);
        if (!origin) {
            // A second session-level o= line overwrites the first.
            return invalid_line(line, "expected \"<user> <session id> <version> IN IP4 <addr>\"");
        }
        d_.origin = std::move(*origin);
        has_origin_ = true;
        return {};
    }

    tl::expected<void, SdpError> add_section(const Line& line, std::string_view value) {
        auto section = parse_media_line(value);
        if (!section) {
            return invalid_line(line, section.error());
        }
        d_.media.push_back(std::move(*section));
        return {};
    }

    tl::expected<void, SdpError> add_attribute(const Line& line, MediaSection* section,
                                               std::string_view value) {
        auto attr = detail::split_attribute(value);
        auto applied = section ? detail::apply_media_attribute(*section, std::move(attr))
                               : detail::apply_session_attribute(d_, std::move(attr));
        if (!applied) {
            return fail(line, applied.error());
        }
        return {};
    }

    SessionDescription d_;
    bool has_origin_ = false;
};

}  // namespace

tl::expected<SessionDescription, SdpError> SessionDescription::parse(SdpType type,
                                                                     std::string_view text) {
    LineReader lines(text);
    auto first = lines.next();
    if (!first) {
        return tl::make_unexpected(SdpError{"empty session description: missing v= line"});
    }
    // Exact match, so trailing spaces after "v=0" are refused; leading blank lines are skipped by
    // the reader.
    if (first->text != "v=0") {
        return fail(*first, fmt::format("expected \"v=0\" first, found \"{}\"", first->text));
    }
    Builder builder(type);
    while (auto line = lines.next()) {
        // The v= line is not scanned here, but it must equal "v=0" exactly anyway.
        if (auto control = detail::control_character(line->text)) {
            return fail(*line,
                        fmt::format("{} inside the line", detail::describe_control(*control)));
        }
        if (auto added = builder.add(*line); !added) {
            return tl::make_unexpected(std::move(added.error()));
        }
    }
    // std::move is needed because finish accepts only an rvalue.
    return std::move(builder).finish();
}

}  // namespace platform::rtc::sdp

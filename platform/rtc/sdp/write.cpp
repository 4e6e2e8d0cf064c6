/*
 * Renders a SessionDescription as SDP text through a Writer that appends CRLF-terminated lines to
 * one string buffer. to_string writes the session block first, then each media section in order.
 * Within each block the line order is fixed: kept lines are split around t= or c= by their leading
 * letter, and unknown attributes come after the known ones. Optional fields that are absent or
 * empty produce no line.
 */
#include <fmt/format.h>

#include "platform/rtc/sdp/session_description.hpp"

namespace platform::rtc::sdp {

namespace {

// Accumulates the output in one buffer; take moves that buffer out, so a Writer is used once.
class Writer {
  public:
    void line(std::string_view text) {
        out_ += text;
        out_ += "\r\n";
    }

    template <class... Args>
    void line(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(out_), format, std::forward<Args>(args)...);
        out_ += "\r\n";
    }

    void attribute(std::string_view name, std::string_view value) { line("a={}:{}", name, value); }

    // Kept lines go where their letter belongs in the order descriptions are written: the ones
    // whose letter is in `letters` when `inside` holds, the rest otherwise.
    void kept_lines(const std::vector<std::string>& lines, std::string_view letters, bool inside) {
        for (const auto& l : lines) {
            bool listed = !l.empty() && letters.find(l.front()) != std::string_view::npos;
            if (listed == inside) {
                line(l);
            }
        }
    }

    void attributes(const std::vector<Attribute>& attrs) {
        for (const auto& a : attrs) {
            // An attribute without a value is written as a=name; one with a value is written as
            // a=name:value.
            a.value ? attribute(a.name, *a.value) : line("a={}", a.name);
        }
    }

    void transport(const IceCredentials& ice, const std::vector<std::string>& ice_options,
                   const std::vector<Fingerprint>& fingerprints) {
        // Empty credentials are left out rather than written with an empty value.
        if (!ice.ufrag.empty()) {
            attribute("ice-ufrag", ice.ufrag);
        }
        if (!ice.pwd.empty()) {
            attribute("ice-pwd", ice.pwd);
        }
        if (!ice_options.empty()) {
            line("a=ice-options:{}", fmt::join(ice_options, " "));
        }
        for (const auto& fp : fingerprints) {
            attribute("fingerprint", fp.to_string());
        }
    }

    void session(const SessionDescription& d) {
        const Origin& o = d.origin;
        line("v=0");
        line("o={} {} {} {} {} {}", o.username, o.session_id, o.session_version, o.net_type,
             o.addr_type, o.address);
        line("s={}", d.name);
        // Lines whose letter is in kBeforeTiming sit between s= and t=; all others go after t=.
        kept_lines(d.other_lines, kBeforeTiming, true);
        line("t={}", d.timing);
        kept_lines(d.other_lines, kBeforeTiming, false);
        if (!d.bundle_mids.empty()) {
            line("a=group:BUNDLE {}", fmt::join(d.bundle_mids, " "));
        }
        if (d.extmap_allow_mixed) {
            line("a=extmap-allow-mixed");
        }
        if (d.msid_semantic) {
            attribute("msid-semantic", *d.msid_semantic);
        }
        transport(d.ice, d.ice_options, d.fingerprints);
        attributes(d.attributes);
    }

    void section(const MediaSection& m) {
        // Formats are joined with spaces, for example "96 97", or the single token
        // webrtc-datachannel.
        line("m={} {} {} {}", m.kind, m.port, m.protocol, fmt::join(m.formats, " "));
        kept_lines(m.other_lines, kBeforeConnection, true);
        line("c={}", m.connection);
        kept_lines(m.other_lines, kBeforeConnection, false);
        if (m.mid) {
            attribute("mid", *m.mid);
        }
        transport(m.ice, m.ice_options, m.fingerprints);
        if (m.setup) {
            attribute("setup", to_string(*m.setup));
        }
        if (m.direction) {
            line("a={}", to_string(*m.direction));
        }
        if (m.sctp_port) {
            line("a=sctp-port:{}", *m.sctp_port);
        }
        if (m.sctpmap) {
            write_sctpmap(*m.sctpmap);
        }
        if (m.max_message_size) {
            line("a=max-message-size:{}", *m.max_message_size);
        }
        attributes(m.attributes);
        // Candidates follow all other attributes and come before the end-of-candidates marker.
        for (const auto& c : m.candidates) {
            line("a={}", c.to_string());
        }
        if (m.end_of_candidates) {
            line("a=end-of-candidates");
        }
    }

    // Rvalue-qualified, so the buffer can only be moved out of an expiring Writer.
    std::string take() && { return std::move(out_); }

  private:
    static constexpr std::string_view kBeforeTiming = "iuepcb";
    static constexpr std::string_view kBeforeConnection = "i";

    void write_sctpmap(const SctpMap& map) {
        // The streams count is optional; without it only the port and app are written.
        if (map.streams) {
            line("a=sctpmap:{} {} {}", map.port, map.app, *map.streams);
        } else {
            line("a=sctpmap:{} {}", map.port, map.app);
        }
    }

    std::string out_;
};

}  // namespace

std::string SessionDescription::to_string() const {
    Writer w;
    w.session(*this);
    for (const auto& m : media) {
        w.section(m);
    }
    return std::move(w).take();
}

}  // namespace platform::rtc::sdp

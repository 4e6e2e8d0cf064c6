/*
 * Builds the data-channel section this endpoint offers and answers what the peer connection asks
 * of a parsed description. Section queries recognise both the current and the legacy data-channel
 * form. The SessionDescription accessors resolve each transport value from the section when it
 * sets one and from the session level otherwise.
 */
#include "platform/rtc/sdp/session_description.hpp"

#include <algorithm>
#include <utility>

#include "platform/rtc/sdp/max_message_size.hpp"
#include "platform/rtc/sdp/tokens.hpp"

namespace platform::rtc::sdp {

namespace {

constexpr uint16_t kDefaultSctpPort = 5000;
constexpr std::string_view kDataChannelFormat = "webrtc-datachannel";

}  // namespace

MediaSection MediaSection::data_channel(std::string mid) {
    MediaSection m;
    m.kind = "application";
    m.protocol = "UDP/DTLS/SCTP";
    m.formats = {std::string(kDataChannelFormat)};
    m.mid = std::move(mid);
    m.sctp_port = kDefaultSctpPort;
    m.max_message_size = kLocalMaxMessageSize;
    return m;
}

bool MediaSection::is_data_channel() const {
    if (kind != "application") {
        return false;
    }
    // The current form lists the channel format on the m= line; the legacy form names it in
    // a=sctpmap, as in "a=sctpmap:5000 webrtc-datachannel".
    bool modern = std::find(formats.begin(), formats.end(), kDataChannelFormat) != formats.end();
    bool legacy = sctpmap && sctpmap->app == kDataChannelFormat;
    return modern || legacy;
}

std::optional<uint16_t> MediaSection::effective_sctp_port() const {
    if (sctp_port) {
        return sctp_port;
    }
    if (sctpmap) {
        return sctpmap->port;
    }
    // Only the legacy protocol carries the port as its first format, so "DTLS/SCTP 5003" yields
    // 5003.
    if (protocol == "DTLS/SCTP" && !formats.empty()) {
        return detail::parse_number<uint16_t>(formats.front());
    }
    return std::nullopt;
}

// Each credential falls back on its own: a section with ufrag "own" and no pwd gets "own" plus the
// session pwd.
IceCredentials SessionDescription::ice_credentials(const MediaSection& section) const {
    return IceCredentials{section.ice.ufrag.empty() ? ice.ufrag : section.ice.ufrag,
                          section.ice.pwd.empty() ? ice.pwd : section.ice.pwd};
}

const std::vector<Fingerprint>& SessionDescription::fingerprints_of(
    const MediaSection& section) const {
    return section.fingerprints.empty() ? fingerprints : section.fingerprints;
}

bool SessionDescription::trickle(const MediaSection& section) const {
    auto has = [](const std::vector<std::string>& options) {
        return std::find(options.begin(), options.end(), "trickle") != options.end();
    };
    return has(section.ice_options) || has(ice_options);
}

// The pointer aims into media, so it stays valid only while media is not resized and the
// description lives.
const MediaSection* SessionDescription::data_channel_section() const {
    auto it = std::find_if(media.begin(), media.end(),
                           [](const MediaSection& m) { return m.is_data_channel(); });
    return it == media.end() ? nullptr : &*it;
}

}  // namespace platform::rtc::sdp

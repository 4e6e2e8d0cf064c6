/*
 * Writes the m=video section this end offers or answers for its one sending track, and reads an
 * answer back into the parameters for sending. offer_video_section lists every engine video codec
 * with its feedback and fmtp, plus the video extensions not marked receive-only.
 * answer_video_section and negotiated_stream both walk the section's payload types in order and
 * take the first that match_codec ties to an engine codec. They keep only the rtcp-fb lines whose
 * text equals one of that codec's feedback entries, and the extensions whose URI the engine knows,
 * under the section's ids. Nothing is kept between calls; the two readers share these helpers, so
 * a change to matching alters answers and negotiated streams alike.
 */
#include "platform/rtc/video_description.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace platform::rtc {
namespace {

// Sizes are compared first so std::equal never reads past b. Each char goes through unsigned char
// because std::tolower is undefined for negative values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The value of a "<pt> <rest>" attribute for payload type `pt`.
std::optional<std::string_view> for_payload(const sdp::Attribute& a, std::string_view name,
                                            std::string_view pt) {
    if (a.name != name || !a.value) {
        return std::nullopt;
    }
    std::string_view v = *a.value;
    // The value must be the payload type followed by a space, so for pt "102" the value "1020
    // nack" is refused (the next char is '0'), and a bare "102" with nothing after it is refused
    // by the size check.
    if (!v.starts_with(pt) || v.size() <= pt.size() || v[pt.size()] != ' ') {
        return std::nullopt;
    }
    return v.substr(pt.size() + 1);
}

std::optional<std::string_view> find_value(const sdp::MediaSection& m, std::string_view name,
                                           std::string_view pt) {
    // Only the first attribute for the payload type counts; a later duplicate rtpmap or fmtp line
    // is never seen.
    for (const auto& a : m.attributes) {
        if (auto v = for_payload(a, name, pt)) {
            return v;
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> fmtp_param(std::string_view fmtp, std::string_view key) {
    // Items split on ';' have their leading spaces stripped but not their trailing ones, and items
    // with no '=' are skipped. For key "packetization-mode" in
    // "level-asymmetry-allowed=1;packetization-mode=1" the second item gives "1". The key is
    // compared ignoring case, the value is returned as written.
    while (!fmtp.empty()) {
        auto end = fmtp.find(';');
        auto item = fmtp.substr(0, end);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        auto eq = item.find('=');
        if (eq != std::string_view::npos && iequals(item.substr(0, eq), key)) {
            return item.substr(eq + 1);
        }
        fmtp = end == std::string_view::npos ? std::string_view() : fmtp.substr(end + 1);
    }
    return std::nullopt;
}

// H.264 streams agree when packetisation mode and profile (the first two bytes of the
// profile-level-id) agree; the level may differ (level-asymmetry).
bool fmtp_compatible(const media::CodecCapability& ours, std::string_view theirs) {
    // Codecs other than H264 are compatible with any fmtp.
    if (!iequals(ours.encoding_name(), "H264")) {
        return true;
    }
    std::string_view mine = ours.sdp_fmtp_line;
    // A missing parameter takes its default, so an offer with no fmtp line reads as mode "0" and
    // will not match a side that uses mode 1.
    auto mode_a = fmtp_param(mine, "packetization-mode").value_or("0");
    auto mode_b = fmtp_param(theirs, "packetization-mode").value_or("0");
    auto profile_a = fmtp_param(mine, "profile-level-id").value_or("42001f");
    auto profile_b = fmtp_param(theirs, "profile-level-id").value_or("42001f");
    // Modes must match as exact text. The profiles must both be six characters, and their first
    // four are compared ignoring case: "42E029" against "42e01f" compares "42E0" with "42e0" and
    // passes, while "42001f" against "42e01f" fails on "4200" vs "42e0".
    return mode_a == mode_b && profile_a.size() == 6 && profile_b.size() == 6 &&
           iequals(profile_a.substr(0, 4), profile_b.substr(0, 4));
}

// Our codec that the section's payload type `pt` names, if any.
const media::CodecParameters* match_codec(const media::MediaEngine& engine,
                                          const sdp::MediaSection& m, std::string_view pt) {
    auto rtpmap = find_value(m, "rtpmap", pt);
    if (!rtpmap) {
        return nullptr;
    }
    // "H264/90000" splits into name "H264" and rate "90000"; with no slash the rate is empty and
    // equals no clock rate, so no codec matches.
    auto slash = rtpmap->find('/');
    auto name = rtpmap->substr(0, slash);
    auto rate = slash == std::string_view::npos ? std::string_view() : rtpmap->substr(slash + 1);
    auto fmtp = find_value(m, "fmtp", pt).value_or("");
    // Engine codecs are tried in their listed order and the first that fits wins; the rate must
    // equal the clock rate written in decimal.
    for (const auto& c : engine.codecs(media::MediaKind::Video)) {
        if (iequals(name, c.capability.encoding_name()) &&
            rate == std::to_string(c.capability.clock_rate) &&
            fmtp_compatible(c.capability, fmtp)) {
            return &c;
        }
    }
    return nullptr;
}

// "a=extmap:<id>[/<direction>] <uri>".
std::optional<std::pair<uint8_t, std::string_view>> read_extmap(const sdp::Attribute& a) {
    if (a.name != "extmap" || !a.value) {
        return std::nullopt;
    }
    std::string_view v = *a.value;
    auto space = v.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    auto id_text = v.substr(0, std::min(space, v.find('/')));
    unsigned id = 0;
    for (char ch : id_text) {
        // Stopping once id passes 255 keeps a long run of digits from overflowing before the range
        // check below.
        if (ch < '0' || ch > '9' || id > 255) {
            return std::nullopt;
        }
        id = id * 10 + (ch - '0');
    }
    // Only ids 1 to 14 are accepted; anything else, or an empty id, drops the line.
    if (id_text.empty() || id < 1 || id > 14) {
        return std::nullopt;
    }
    auto uri = v.substr(space + 1);
    // Anything after the URI, such as extension attributes, is cut off.
    uri = uri.substr(0, uri.find(' '));
    return std::pair{static_cast<uint8_t>(id), uri};
}

std::optional<uint8_t> payload_type(std::string_view text) {
    unsigned v = 0;
    for (char ch : text) {
        // The check inside the loop ends a long number before it can overflow; the check after it
        // catches a final digit that lifts the value past 127. "x" and "" give none.
        if (ch < '0' || ch > '9' || v > 127) {
            return std::nullopt;
        }
        v = v * 10 + (ch - '0');
    }
    if (text.empty() || v > 127) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(v);
}

void add(sdp::MediaSection& m, std::string name, std::string value) {
    m.attributes.push_back(sdp::Attribute{std::move(name), std::move(value)});
}

void describe_codec(sdp::MediaSection& m, uint8_t pt, const media::CodecCapability& c,
                    const std::vector<media::RtcpFeedback>& feedback) {
    // For payload type 102 and an H264 codec at 90000 this writes "102 H264/90000", then one
    // rtcp-fb line per feedback entry, and an fmtp line only when there is one.
    add(m, "rtpmap", fmt::format("{} {}/{}", pt, c.encoding_name(), c.clock_rate));
    for (const auto& f : feedback) {
        add(m, "rtcp-fb",
            f.parameter.empty() ? fmt::format("{} {}", pt, f.type)
                                : fmt::format("{} {} {}", pt, f.type, f.parameter));
    }
    if (!c.sdp_fmtp_line.empty()) {
        add(m, "fmtp", fmt::format("{} {}", pt, c.sdp_fmtp_line));
    }
}

void describe_source(sdp::MediaSection& m, const media::RtpSender& sender) {
    // The sender is expected to hold a track, since it is dereferenced without a check.
    const auto& track = *sender.track();
    add(m, "msid", fmt::format("{} {}", track.stream_id(), track.id()));
    // Both ssrc lines carry the sender's one ssrc: the first gives its cname, the second repeats
    // the stream and track ids of the msid line.
    add(m, "ssrc", fmt::format("{} cname:{}", sender.ssrc(), sender.cname()));
    add(m, "ssrc", fmt::format("{} msid:{} {}", sender.ssrc(), track.stream_id(), track.id()));
}

sdp::MediaSection video_section(std::string mid, const LocalTransport& local) {
    sdp::MediaSection m;
    m.kind = "video";
    m.protocol = kVideoProtocol;
    m.mid = std::move(mid);
    m.ice = sdp::IceCredentials{local.ice.ufrag, local.ice.pwd};
    m.ice_options = {"trickle"};
    m.fingerprints = {local.fingerprint};
    m.setup = local.setup;
    // Sections this end writes are always send-only, whatever the offer allowed, and rtcp-mux is
    // always the first attribute.
    m.direction = sdp::Direction::Sendonly;
    m.attributes.push_back(sdp::Attribute{"rtcp-mux", std::nullopt});
    return m;
}

}  // namespace

sdp::MediaSection offer_video_section(const media::MediaEngine& engine,
                                      const media::RtpSender& sender, std::string mid,
                                      const LocalTransport& local) {
    sdp::MediaSection m = video_section(std::move(mid), local);
    for (const auto& c : engine.codecs(media::MediaKind::Video)) {
        m.formats.push_back(std::to_string(c.payload_type));
        describe_codec(m, c.payload_type, c.capability, c.capability.rtcp_feedback);
    }
    for (const auto& e : engine.header_extensions()) {
        // Extensions the engine marks as receive-only are left out of the offer, and so are those
        // not registered for video.
        if (e.video && e.direction != media::ExtensionDirection::RecvOnly) {
            add(m, "extmap", fmt::format("{} {}", e.id, e.uri));
        }
    }
    describe_source(m, sender);
    return m;
}

std::optional<sdp::MediaSection> answer_video_section(const media::MediaEngine& engine,
                                                      const media::RtpSender& sender,
                                                      const sdp::MediaSection& offered,
                                                      const LocalTransport& local) {
    // An offer with no direction line counts as sendrecv. If the port is 0, or the peer only sends
    // or is inactive, the peer will not receive, so there is no answer.
    auto dir = offered.direction.value_or(sdp::Direction::Sendrecv);
    if (offered.port == 0 || dir == sdp::Direction::Sendonly || dir == sdp::Direction::Inactive) {
        return std::nullopt;
    }
    for (const auto& pt : offered.formats) {
        // Formats that are not payload numbers, such as "x", are skipped without looking up a
        // codec, and so are numbers with no matching engine codec.
        auto number = payload_type(pt);
        const auto* codec = number ? match_codec(engine, offered, pt) : nullptr;
        if (codec == nullptr) {
            continue;
        }
        sdp::MediaSection m = video_section(offered.mid.value_or(""), local);
        // This copies the offer's optional mid as it is, so an offer without a mid gets an answer
        // without one.
        m.mid = offered.mid;
        m.formats = {pt};
        std::vector<media::RtcpFeedback> both;
        // The answer keeps our feedback entries that the offer lists for this payload type with
        // exactly the same text, in our order; an offered entry we lack, such as the test's "ccm
        // fir", is dropped.
        for (const auto& f : codec->capability.rtcp_feedback) {
            auto line = f.parameter.empty() ? f.type : f.type + " " + f.parameter;
            for (const auto& a : offered.attributes) {
                if (for_payload(a, "rtcp-fb", pt) == std::string_view(line)) {
                    both.push_back(f);
                    break;
                }
            }
        }
        media::CodecCapability answered = codec->capability;
        answered.sdp_fmtp_line =
            std::string(find_value(offered, "fmtp", pt).value_or(codec->capability.sdp_fmtp_line));
        describe_codec(m, *number, answered, both);
        // Extensions keep the offer's id and are included only when the engine knows their URI.
        for (const auto& a : offered.attributes) {
            auto ext = read_extmap(a);
            auto ours = ext ? engine.extension_id(ext->second) : std::nullopt;
            if (ours) {
                add(m, "extmap", fmt::format("{} {}", ext->first, ext->second));
            }
        }
        describe_source(m, sender);
        return m;
    }
    return std::nullopt;
}

std::optional<media::StreamInfo> negotiated_stream(const media::MediaEngine& engine,
                                                   const sdp::MediaSection& answer,
                                                   bool answer_is_ours) {
    if (answer.port == 0 || answer.kind != "video") {
        return std::nullopt;
    }
    auto dir = answer.direction.value_or(sdp::Direction::Sendrecv);
    // In our own answer the section's direction is ours, so we send on sendonly or sendrecv. In
    // the peer's answer it is theirs, so we send when they take recvonly or sendrecv. A missing
    // direction counts as sendrecv.
    bool we_send = answer_is_ours
                       ? (dir == sdp::Direction::Sendonly || dir == sdp::Direction::Sendrecv)
                       : (dir == sdp::Direction::Recvonly || dir == sdp::Direction::Sendrecv);
    if (!we_send) {
        return std::nullopt;
    }
    for (const auto& pt : answer.formats) {
        auto number = payload_type(pt);
        const auto* codec = number ? match_codec(engine, answer, pt) : nullptr;
        if (codec == nullptr) {
            continue;
        }
        media::StreamInfo s;
        s.payload_type = *number;
        s.clock_rate = codec->capability.clock_rate;
        for (const auto& f : codec->capability.rtcp_feedback) {
            auto line = f.parameter.empty() ? f.type : f.type + " " + f.parameter;
            for (const auto& a : answer.attributes) {
                if (for_payload(a, "rtcp-fb", pt) == std::string_view(line)) {
                    s.feedback.push_back(f);
                    break;
                }
            }
        }
        for (const auto& a : answer.attributes) {
            // The ids come from the answer, so the stream uses the numbers the answer chose; URIs
            // the engine does not know are ignored.
            if (auto ext = read_extmap(a); ext && engine.extension_id(ext->second)) {
                s.extensions.emplace_back(std::string(ext->second), ext->first);
            }
        }
        return s;
    }
    return std::nullopt;
}

}  // namespace platform::rtc

#pragma once
// What an Api gives every connection it makes for media: the codecs and header extensions it
// may negotiate, and the interceptors each outgoing stream gets. Fixed once the Api exists.
#include "platform/rtc/media/interceptor.hpp"
#include "platform/rtc/media/media_engine.hpp"

namespace platform::rtc {

struct MediaSetup {
    media::MediaEngine engine;
    media::InterceptorRegistry interceptors;

    bool has_video() const { return !engine.codecs(media::MediaKind::Video).empty(); }
};

}  // namespace platform::rtc

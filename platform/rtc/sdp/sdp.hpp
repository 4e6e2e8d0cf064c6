#pragma once
// Everything the peer connection uses of session descriptions.
#include "platform/rtc/sdp/candidate.hpp"
#include "platform/rtc/sdp/fingerprint.hpp"
#include "platform/rtc/sdp/max_message_size.hpp"
#include "platform/rtc/sdp/sdp_error.hpp"
#include "platform/rtc/sdp/session_description.hpp"

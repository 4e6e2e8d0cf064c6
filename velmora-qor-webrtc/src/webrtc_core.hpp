#pragma once
// The per-tube wrapper of the WebRTC stack: its error type, the isolated API that creates each
// peer connection, the peer-connection record every clone shares, offers and answers with the
// system's SDP rewrites, remote descriptions, ICE candidates in both directions and the
// monitoring tasks beside a connection.
#include "velmora-qor-webrtc/src/webrtc_core/error.hpp"

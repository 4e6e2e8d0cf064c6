#pragma once
// The per-tube wrapper of the WebRTC stack: its error type, the isolated API that creates each
// peer connection, the peer-connection record every clone shares, offers and answers with the
// system's SDP rewrites, remote descriptions, ICE candidates in both directions, the monitoring
// tasks beside a connection, and its life after creation: state handling, ICE restarts, close.
#include "velmora-qor-webrtc/src/webrtc_core/common.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/error.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/isolated_api.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/lifecycle.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/monitoring.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/operations.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/peer_connection.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/sdp_rewrite.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/signal.hpp"

// The ICE layer's test TURN server (coturn on loopback), built into this test program as well:
// one way of starting it, shared by both layers' TURN tests.
#include "platform/rtc/ice/tests/coturn.cpp"

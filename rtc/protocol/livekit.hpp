// The LiveKit signalling messages (package `livekit`), generated at build time.
#pragma once

#include "livekit_models.pb.h"
#include "livekit_rtc.pb.h"

#pragma once
// The typed statistics records as the core reads them (`RtcStats`,
// `StatsReport`, `StatsFault`, the statistics enumerations). The native side
// builds them, so they are defined beside its reader; this is the core's
// name for them.

#include "rtc/native/stats_records.hpp"

#pragma once
// The lane a data packet goes on: the reliable, ordered channel, or the lossy
// one that drops what comes late. Its own header, so that what builds data
// packets above the engine names the lane without the engine's events.

namespace tavix::rtc_engine {

enum class DataPacketKind { Reliable = 0, Lossy = 1 };

}  // namespace tavix::rtc_engine

#pragma once
// Which side of a media path an encoded-frame transformer sits on: a sender,
// between encoder and packetizer, or a receiver, between depacketizer and
// decoder. The packet trailer and the frame cryptor each work by it.

namespace livekit_ffi {

enum class TransformDirection { Send, Receive };

}  // namespace livekit_ffi

#pragma once
// H.264 streams made with libx264 through libavcodec, in pixel formats a
// remote peer may send, for the tests of what our decoders do with them.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <cstdint>
#include <vector>

namespace tavix::test {

// `count` frames of a moving bar at `width`x`height` in `format`, as Annex-B
// access units; empty when libx264 cannot make that format.
inline std::vector<std::vector<uint8_t>> x264_stream(AVPixelFormat format, int count, int width = 64, int height = 64) {
  std::vector<std::vector<uint8_t>> out;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return out;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = width;
  ctx->height = height;
  ctx->time_base = {1, 30};
  ctx->pix_fmt = format;
  ctx->gop_size = count;
  ctx->max_b_frames = 0;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return out;
  }
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  frame->format = format;
  frame->width = ctx->width;
  frame->height = ctx->height;
  av_frame_get_buffer(frame, 0);
  const bool wide = format == AV_PIX_FMT_YUV444P10LE || format == AV_PIX_FMT_GRAY10LE;
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, packet) == 0) {
      out.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet);
    }
  };
  for (int i = 0; i < count; ++i) {
    av_frame_make_writable(frame);
    for (int plane = 0; plane < 3 && frame->data[plane]; ++plane) {
      const int w = plane ? AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w) : frame->width;
      const int h = plane ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h) : frame->height;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const int value = plane == 0 ? ((x + 4 * i) % 32 < 8 ? 200 : 40) : 128;
          if (wide)
            reinterpret_cast<uint16_t*>(frame->data[plane] + y * frame->linesize[plane])[x] = uint16_t(value * 4);
          else frame->data[plane][y * frame->linesize[plane] + x] = uint8_t(value);
        }
      }
    }
    frame->pts = i;
    avcodec_send_frame(ctx, frame);
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return out;
}

}  // namespace tavix::test

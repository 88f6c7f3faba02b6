#include "telemetry/crash_reports/envelope.hpp"

#include <zlib.h>

namespace tavix::crash_reports {

std::string encode_envelope(const Event& event, const Dsn& dsn, WallTime sent_at) {
  std::string payload = json::dump(to_json(event));
  json::OrderedJson header = json::OrderedJson::object();
  header["event_id"] = event.event_id;
  header["dsn"] = dsn.text;
  header["sent_at"] = rfc3339(sent_at);
  json::OrderedJson item = json::OrderedJson::object();
  item["type"] = "event";
  item["length"] = payload.size();
  item["content_type"] = "application/json";
  std::string out = json::dump(header);
  out += '\n';
  out += json::dump(item);
  out += '\n';
  out += payload;
  out += '\n';
  return out;
}

Result<std::string> gzip_compress(std::string_view bytes) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("gzip: init failed");
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return fail("gzip: deflate failed");
  out.resize(produced);
  return out;
}

Result<std::string> gzip_decompress(std::string_view bytes) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return fail("gzip: init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return fail("gzip: corrupt data");
    }
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return fail("gzip: truncated data");
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace tavix::crash_reports

// Messages encoded by our generated C++ classes must decode to the same fields
// in the media server's TypeScript (the pinned @livekit/protocol), and back.
// Both sides print proto3 JSON; the two JSON trees must be equal.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "rtc/protocol/livekit.hpp"
#include "tavix_test/child_process.hpp"
#include "tavix_test/temp_dir.hpp"

namespace {

using tavix::test::read_text;
using tavix::test::write_text;

// A program's output (its standard error with it), which must end well.
std::string run(const std::vector<std::string>& args, tavix::test::ChildOptions options = {}) {
  // Two minutes is the limit for the whole program, its start included.
  const auto ran = tavix::test::run_program(args, std::chrono::minutes(2), std::move(options));
  std::string command;
  for (const auto& a : args) command += a + " ";
  // A non-fatal check, because gtest's fatal ones need a function returning void. After a failure
  // the output still goes back to the caller.
  EXPECT_TRUE(ran.ok()) << command << "\n" << ran.output;
  return ran.output;
}

// Puts the interpreter and the script before the caller's arguments: {"decode", "SignalRequest"}
// runs as "node --import tsx test/cross/protocol.ts decode SignalRequest".
std::string node_tool(std::vector<std::string> args, const std::filesystem::path& input = {}) {
  args.insert(args.begin(), {"node", "--import", "tsx", "test/cross/protocol.ts"});
  tavix::test::ChildOptions options;
  // The script's path is relative, so the program has to start in the media server's directory.
  options.dir = TAVIX_SFU_DIR;
  options.input = input;
  return run(args, std::move(options));
}

// Returns a parsed tree rather than text, so key order and spacing cannot make equal messages
// differ. Proto3 JSON writes 64-bit integers as strings and bytes as base64, so neither loses
// precision or content here.
nlohmann::json to_json(const google::protobuf::Message& m) {
  std::string text;
  const auto status = google::protobuf::util::MessageToJsonString(m, &text);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return nlohmann::json::parse(text);
}

class ProtocolCross : public tavix::test::TempDirTest {
 protected:
  // Encodes in C++, decodes in TypeScript, compares field by field via JSON.
  void expect_ts_reads(const google::protobuf::Message& m) {
    const auto bin = dir() / "in.bin";
    write_text(bin, m.SerializeAsString());
    // The type goes over by its short name, "SignalRequest" without the package; the message bytes
    // themselves name no type.
    const std::string out = node_tool({"decode", m.GetDescriptor()->name()}, bin);
    nlohmann::json theirs;
    // The output includes standard error, so even a stray warning from node fails the parse. The
    // fatal check leaves only this helper; the calling test goes on with its next message.
    ASSERT_NO_THROW(theirs = nlohmann::json::parse(out)) << out;
    EXPECT_EQ(theirs, to_json(m)) << m.GetDescriptor()->name();
  }
};

TEST_F(ProtocolCross, SignalRequestsEncodedInCppDecodeInTypeScript) {
  livekit::SignalRequest offer;
  auto* sd = offer.mutable_offer();
  sd->set_type("offer");
  sd->set_sdp("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n");
  sd->set_id(7);
  (*sd->mutable_mid_to_track_id())["0"] = "TR_abc";
  (*sd->mutable_mid_to_track_id())["1"] = "TR_def";
  expect_ts_reads(offer);

  livekit::SignalRequest add;
  auto* at = add.mutable_add_track();
  at->set_cid("cid-screen");
  // Characters outside ASCII show that strings cross as UTF-8.
  at->set_name("Bildschirm · 1");
  at->set_type(livekit::VIDEO);
  at->set_source(livekit::SCREEN_SHARE);
  at->set_width(3840);
  at->set_height(2160);
  auto* layer = at->add_layers();
  layer->set_quality(livekit::HIGH);
  layer->set_width(3840);
  // The highest uint32: a reader that took it as signed would print -1.
  layer->set_ssrc(0xFFFFFFFFu);
  auto* sc = at->add_simulcast_codecs();
  sc->set_codec("h264");
  sc->set_cid("cid-screen");
  at->set_encryption(livekit::Encryption_Type_GCM);
  expect_ts_reads(add);

  livekit::SignalRequest ping;
  // This is -(2^53 + 1), which a JavaScript number cannot hold; it would round to
  // -9007199254740992. Equal trees therefore show that the other side kept it as a 64-bit integer.
  ping.set_ping(-9007199254740993LL);
  expect_ts_reads(ping);

  livekit::SignalRequest sync;
  auto* ss = sync.mutable_sync_state();
  ss->mutable_answer()->set_type("answer");
  ss->mutable_subscription()->add_track_sids("TR_1");
  ss->mutable_subscription()->set_subscribe(true);
  auto* dc = ss->add_data_channels();
  dc->set_label("_reliable");
  dc->set_id(1);
  dc->set_target(livekit::SUBSCRIBER);
  expect_ts_reads(sync);
}

TEST_F(ProtocolCross, DataPacketsEncodedInCppDecodeInTypeScript) {
  livekit::DataPacket user;
  user.set_kind(livekit::DataPacket_Kind_LOSSY);
  user.set_participant_identity("alice");
  user.add_destination_identities("bob");
  // Above 2147483647, so it would turn negative in a signed 32-bit field.
  user.set_sequence(4000000000u);
  // The length is given because the payload begins with a zero byte, where a plain literal would
  // end. 0xff is never valid UTF-8, so the field must be handled as bytes; in JSON it reads
  // "AP8B".
  user.mutable_user()->set_payload(std::string("\0\xff\x01", 3));
  user.mutable_user()->set_topic("cursor");
  user.mutable_user()->set_start_time(0);  // optional: present although zero
  expect_ts_reads(user);

  livekit::DataPacket header;
  auto* sh = header.mutable_stream_header();
  sh->set_stream_id("s1");
  sh->set_topic("files");
  sh->set_mime_type("text/plain");
  (*sh->mutable_attributes())["name"] = "a.txt";
  sh->mutable_text_header()->set_operation_type(livekit::DataStream_OperationType_UPDATE);
  expect_ts_reads(header);

  livekit::DataPacket chunk;
  chunk.mutable_stream_chunk()->set_stream_id("s1");
  chunk.mutable_stream_chunk()->set_chunk_index(3);
  // Long enough that the length prefix takes two bytes: 1000 is encoded as 0xE8 0x07.
  chunk.mutable_stream_chunk()->set_content(std::string(1000, '\x7f'));
  expect_ts_reads(chunk);
}

// The other direction: the TypeScript tool writes each message as a .bin file with its expected
// JSON beside it. Every fixture is compared with that JSON, then sent back through
// expect_ts_reads.
TEST_F(ProtocolCross, MessagesEncodedInTypeScriptDecodeInCpp) {
  const auto fixtures = dir() / "fixtures";
  node_tool({"fixtures", fixtures.string()});
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fixtures)) {
    if (entry.path().extension() != ".bin") continue;
    // The type is the middle part of the name: "join.SignalResponse.bin" has the stem
    // "join.SignalResponse", whose extension without its dot is "SignalResponse". A .bin name
    // lacking that part makes substr throw.
    const std::string type = entry.path().stem().extension().string().substr(1);
    const std::string bytes = read_text(entry.path());
    std::unique_ptr<google::protobuf::Message> msg;
    if (type == "SignalRequest") msg = std::make_unique<livekit::SignalRequest>();
    else if (type == "SignalResponse") msg = std::make_unique<livekit::SignalResponse>();
    else if (type == "DataPacket") msg = std::make_unique<livekit::DataPacket>();
    ASSERT_TRUE(msg) << "fixture of unexpected type " << type;
    ASSERT_TRUE(msg->ParseFromString(bytes)) << entry.path();
    auto json_path = entry.path();
    json_path.replace_extension(".json");
    EXPECT_EQ(to_json(*msg), nlohmann::json::parse(read_text(json_path))) << entry.path().filename();
    // Nothing was lost on the way: our re-encoding reads the same over there.
    // (Bytes may differ: map entries and field order are not canonical.)
    expect_ts_reads(*msg);
    ++seen;
  }
  // An empty directory would pass the loop without a single check. The number has to change along
  // with the tool's fixtures.
  EXPECT_EQ(seen, 6);

  // From here on, chosen fields are held against literal values, independent of either side's JSON
  // printer.
  livekit::SignalResponse join;
  ASSERT_TRUE(join.ParseFromString(read_text(fixtures / "join.SignalResponse.bin")));
  ASSERT_EQ(join.message_case(), livekit::SignalResponse::kJoin);
  const auto& p = join.join().participant();
  EXPECT_EQ(p.identity(), "zoë@example");
  EXPECT_EQ(p.state(), livekit::ParticipantInfo_State_ACTIVE);
  EXPECT_EQ(p.version(), 4294967295u);
  EXPECT_EQ(p.attributes().at("ключ"), "значение");
  ASSERT_EQ(p.tracks_size(), 1);
  EXPECT_EQ(p.tracks(0).source(), livekit::SCREEN_SHARE);
  EXPECT_EQ(p.tracks(0).layers(0).ssrc(), 3000000000u);
  // The explicit length of 4 keeps the leading zero byte and what follows it.
  EXPECT_EQ(join.join().sif_trailer(), std::string("\0\x01\x02\xff", 4));

  livekit::SignalResponse pong;
  ASSERT_TRUE(pong.ParseFromString(read_text(fixtures / "pong.SignalResponse.bin")));
  EXPECT_EQ(pong.pong_resp().last_ping_timestamp(), -5);
  EXPECT_EQ(pong.pong_resp().timestamp(), 9007199254740993LL);

  livekit::DataPacket user;
  ASSERT_TRUE(user.ParseFromString(read_text(fixtures / "user-data.DataPacket.bin")));
  // Presence survives decoding: the start time counts as set whatever its value, the end time as
  // absent.
  EXPECT_TRUE(user.user().has_start_time());
  EXPECT_FALSE(user.user().has_end_time());
}

// The product compiles its own copy of the message definitions; derived
// afresh from the media server's pinned package they must come out the same,
// file for file, or the two sides no longer speak one version.
TEST_F(ProtocolCross, PinnedDefinitionsAreThoseOfTheMediaServersPackage) {
  const std::filesystem::path pinned = TAVIX_PINNED_PROTO_DIR;
  // Everything in dir() counts as derived below, so nothing else may be written there.
  const std::string listed = run({"node", TAVIX_GEN_PROTOCOL, "--out", dir().string(), "--package-dir",
                                  std::string(TAVIX_SFU_DIR) + "/node_modules/@livekit/protocol"});
  std::vector<std::string> derived, ours;
  for (const auto& e : std::filesystem::directory_iterator(dir())) derived.push_back(e.path().filename().string());
  for (const auto& e : std::filesystem::directory_iterator(pinned)) ours.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::sort(derived.begin(), derived.end());
  std::sort(ours.begin(), ours.end());
  // Fatal, so the loop reads only names that exist on both sides.
  ASSERT_EQ(derived, ours) << listed;
  // Comparing inside EXPECT_TRUE keeps gtest from printing two whole files; each differing name is
  // reported.
  for (const auto& name : ours)
    EXPECT_TRUE(read_text(dir() / name) == read_text(pinned / name))
        << name << " differs from the package's; refresh it with scripts/gen-protocol --out rtc/protocol/proto";
}

}  // namespace

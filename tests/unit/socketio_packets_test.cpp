// The Engine.IO packet codec and the Socket.IO parser: text forms, polling payloads, binary attachments
// (moved, not copied), and the malformed inputs that must be refused.
#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

#include "platform/socketio/engine_packet.h"
#include "platform/socketio/parser.h"

namespace engine = kivo::sio::engine;
using kivo::Json;
using kivo::sio::DecodeError;
using kivo::sio::Decoder;
using kivo::sio::Packet;
using kivo::sio::PacketType;

namespace {

std::shared_ptr<const std::string> text(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// ---- Engine.IO ----------------------------------------------------------------------------------

TEST(EnginePacket, PayloadJoinsPacketsAndWritesBinaryAsBase64) {
  std::vector<engine::OutPacket> packets = {
      engine::OutPacket::message(text("hello")),
      engine::OutPacket::message(text("\xe2\x82\xac")),
      engine::OutPacket::message(std::make_shared<const engine::Bytes>(engine::Bytes{1, 2, 3, 4})),
      engine::OutPacket::control(engine::PacketType::kPing),
  };
  EXPECT_EQ(engine::encode_payload(packets),
            "4hello\x1e"
            "4\xe2\x82\xac\x1e"
            "bAQIDBA==\x1e"
            "2");
}

TEST(EnginePacket, DecodesPayload) {
  auto packets = engine::decode_payload(
      "4hello\x1e"
      "bAQIDBA==\x1e"
      "3\x1e"
      "1");
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 4u);
  EXPECT_EQ((*packets)[0].type, engine::PacketType::kMessage);
  EXPECT_EQ((*packets)[0].text, "hello");
  EXPECT_TRUE((*packets)[1].is_binary);
  EXPECT_EQ((*packets)[1].binary, (engine::Bytes{1, 2, 3, 4}));
  EXPECT_EQ((*packets)[2].type, engine::PacketType::kPong);
  EXPECT_EQ((*packets)[3].type, engine::PacketType::kClose);
}

TEST(EnginePacket, RefusesMalformedPayloads) {
  for (const char* body : {"", "abc", "4hello\x1e",
                           "\x1e"
                           "4a",
                           "7x", "bAQI", "b!!!!",
                           "4ok\x1e"
                           "9"}) {
    EXPECT_FALSE(engine::decode_payload(body)) << body;
  }
}

TEST(EnginePacket, TextFrames) {
  auto p = engine::decode_text("2probe");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, engine::PacketType::kPing);
  EXPECT_EQ(p->text, "probe");
  EXPECT_FALSE(engine::decode_text(""));
  EXPECT_FALSE(engine::decode_text("x"));
  EXPECT_EQ(engine::encode_text(engine::OutPacket::control(engine::PacketType::kPong, "probe")), "3probe");
}

// ---- Socket.IO decoding -------------------------------------------------------------------------

Packet decode_one(const std::string& s) {
  Decoder d;
  auto p = d.add_text(s);
  if (!p) throw std::runtime_error("packet incomplete");
  return std::move(*p);
}

TEST(SocketIoParser, DecodesTextPackets) {
  struct Case {
    std::string wire;
    PacketType type;
    std::string nsp;
    std::optional<std::uint64_t> id;
    std::optional<Json> data;
  };
  const std::vector<Case> cases = {
      {"0", PacketType::kConnect, "/", std::nullopt, std::nullopt},
      {"0{\"token\":\"123\"}", PacketType::kConnect, "/", std::nullopt, Json{{"token", "123"}}},
      {"0/custom,", PacketType::kConnect, "/custom", std::nullopt, std::nullopt},
      {"0/custom,{\"a\":1}", PacketType::kConnect, "/custom", std::nullopt, Json{{"a", 1}}},
      {"1", PacketType::kDisconnect, "/", std::nullopt, std::nullopt},
      {"1/custom,", PacketType::kDisconnect, "/custom", std::nullopt, std::nullopt},
      {"2[\"hello\",1]", PacketType::kEvent, "/", std::nullopt, Json::array({"hello", 1})},
      {"212[\"hello\"]", PacketType::kEvent, "/", 12, Json::array({"hello"})},
      {"2/admin,3[\"x\",{}]", PacketType::kEvent, "/admin", 3, Json::array({"x", Json::object()})},
      {"2[1,2]", PacketType::kEvent, "/", std::nullopt, Json::array({1, 2})},
      {"35[]", PacketType::kAck, "/", 5, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    Packet p = decode_one(c.wire);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.nsp, c.nsp);
    EXPECT_EQ(p.id, c.id);
    EXPECT_EQ(p.data, c.data);
  }
}

TEST(SocketIoParser, RefusesMalformedPackets) {
  const std::vector<std::string> bad = {
      "",                                                   // nothing
      "7",                                                  // unknown type
      "x[]",                                                // not a type digit
      "2",                                                  // event without data
      "2{}",                                                // event data not a list
      "2[]",                                                // event without a name
      "2[{}]",                                              // event name not a text
      "2[\"disconnect\"]",                                  // reserved name
      "2[\"a\"",                                            // broken JSON
      "0[]",                                                // auth not a map
      "1{}",                                                // disconnect with data
      "3{}",                                                // ack data not a list
      "51-",                                                // binary event without data
      "5-[\"a\"]",                                          // attachment count missing
      "50-[\"a\"]",                                         // zero attachments
      "5x-[\"a\"]",                                         // attachment count not a number
      "51[\"a\"]",                                          // dash missing
      "5100000-[\"a\"]",                                    // too many attachments
      "21234567890123456[\"a\"]",                           // ack id too long
      "2" + std::string(300, '[') + std::string(300, ']'),  // nested too deeply
  };
  for (const auto& s : bad) {
    Decoder d;
    EXPECT_THROW(d.add_text(s), DecodeError) << s.substr(0, 40);
  }
}

TEST(SocketIoParser, ReconstructsBinaryEventByMovingAttachments) {
  Decoder ok;
  EXPECT_FALSE(ok.add_text(
      "52-[\"upload\",{\"_placeholder\":true,\"num\":1},{\"m\":{\"_placeholder\":true,\"num\":0}}]"));
  EXPECT_TRUE(ok.awaiting_attachments());
  engine::Bytes first(1000, 0xAA), second{1, 2, 3};
  const std::uint8_t* first_data = first.data();
  EXPECT_FALSE(ok.add_binary(std::move(first)));
  auto p = ok.add_binary(std::move(second));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, PacketType::kEvent);
  const Json& data = *p->data;
  ASSERT_TRUE(data[1].is_binary());
  EXPECT_EQ(static_cast<const engine::Bytes&>(data[1].get_binary()), (engine::Bytes{1, 2, 3}));
  ASSERT_TRUE(data[2]["m"].is_binary());
  EXPECT_EQ(data[2]["m"].get_binary().data(), first_data);  // the received buffer itself, not a copy
  EXPECT_FALSE(ok.awaiting_attachments());
}

TEST(SocketIoParser, RefusesBadAttachmentSequences) {
  {
    Decoder d;
    EXPECT_THROW(d.add_binary({1}), DecodeError);  // nothing awaited
  }
  {
    Decoder d;
    d.add_text("51-[\"a\",{\"_placeholder\":true,\"num\":0}]");
    EXPECT_THROW(d.add_text("2[\"b\"]"), DecodeError);  // text while an attachment is awaited
  }
  for (const char* header :
       {"51-[\"a\",{\"_placeholder\":true,\"num\":1}]", "51-[\"a\",{\"_placeholder\":true,\"num\":-1}]",
        "51-[\"a\",{\"_placeholder\":true}]",
        "52-[\"a\",{\"_placeholder\":true,\"num\":0},{\"_placeholder\":true,\"num\":0}]"}) {
    Decoder d;
    d.add_text(header);
    EXPECT_THROW(
        {
          d.add_binary({1});
          d.add_binary({2});
        },
        DecodeError)
        << header;
  }
}

// ---- Socket.IO encoding -------------------------------------------------------------------------

TEST(SocketIoParser, EncodesTextPackets) {
  EXPECT_EQ(*kivo::sio::encode(Packet{PacketType::kConnect, "/", std::nullopt, Json{{"sid", "abc"}}}).text,
            "0{\"sid\":\"abc\"}");
  EXPECT_EQ(
      *kivo::sio::encode(Packet{PacketType::kConnect, "/custom", std::nullopt, Json{{"sid", "x"}}}).text,
      "0/custom,{\"sid\":\"x\"}");
  EXPECT_EQ(*kivo::sio::encode(Packet{PacketType::kAck, "/", 7, Json::array()}).text, "37[]");
  EXPECT_EQ(*kivo::sio::encode(Packet{PacketType::kAck, "/", 7, Json::array({"ok"})}).text, "37[\"ok\"]");
  EXPECT_EQ(*kivo::sio::encode(Packet{PacketType::kConnectError, "/random", std::nullopt,
                                      Json{{"message", "Invalid namespace"}}})
                 .text,
            "4/random,{\"message\":\"Invalid namespace\"}");
  // Invalid UTF-8 in a text is replaced rather than failing the emit.
  EXPECT_EQ(
      *kivo::sio::encode(Packet{PacketType::kEvent, "/", std::nullopt, Json::array({"e", "a\xff"})}).text,
      "2[\"e\",\"a\xef\xbf\xbd\"]");
}

TEST(SocketIoParser, EncodesBinaryAsAttachmentsAndRoundTrips) {
  engine::Bytes big(5000, 7);
  const std::uint8_t* big_data = big.data();
  Json data = Json::array({"file", Json::binary(std::move(big)), Json{{"inner", Json::binary({9, 8})}}});
  auto encoded = kivo::sio::encode(Packet{PacketType::kAck, "/x", 4, std::move(data)});
  EXPECT_EQ(
      *encoded.text,
      "62-/x,4[\"file\",{\"_placeholder\":true,\"num\":0},{\"inner\":{\"_placeholder\":true,\"num\":1}}]");
  ASSERT_EQ(encoded.attachments.size(), 2u);
  EXPECT_EQ(encoded.attachments[0]->data(), big_data);  // moved into the attachment

  Decoder d;
  EXPECT_FALSE(d.add_text(*encoded.text));
  EXPECT_FALSE(d.add_binary(*encoded.attachments[0]));
  auto p = d.add_binary(*encoded.attachments[1]);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, PacketType::kAck);
  EXPECT_EQ(p->nsp, "/x");
  EXPECT_EQ(p->id, 4u);
  EXPECT_EQ((*p->data)[1].get_binary().size(), 5000u);
  EXPECT_EQ(static_cast<const engine::Bytes&>((*p->data)[2]["inner"].get_binary()), (engine::Bytes{9, 8}));
}

// Whole numbers beyond 64 bits arrive and leave as the digits the client wrote, never as a float and
// never as an attachment.
TEST(SocketIoParser, WholeNumbersBeyond64BitsPassThroughExactly) {
  const std::string wire =
      R"(2["save_session",{"meta":{"n":1180591620717411303424,"m":[-99999999999999999999]}}])";
  Packet p = decode_one(wire);
  const Json& meta = (*p.data)[1]["meta"];
  EXPECT_EQ(kivo::big_whole_number_digits(meta["n"]), "1180591620717411303424");
  EXPECT_EQ(kivo::python_json(meta, false), R"({"n": 1180591620717411303424, "m": [-99999999999999999999]})");
  auto encoded = kivo::sio::encode(Packet{PacketType::kEvent, "/", std::nullopt, *p.data});
  EXPECT_EQ(*encoded.text, wire);
  EXPECT_TRUE(encoded.attachments.empty());
}

// A packet's JSON is written as the library's own dump writes it, whatever it holds: escapes, control and
// non-ASCII characters, invalid UTF-8 (replaced), odd keys, numbers that are not finite, empty lists and
// maps, nesting.
TEST(SocketIoParser, WritesJsonAsTheLibraryDoes) {
  const Json values[] = {
      Json::array({"plain", "with \"quote\" and \\", "tab\t\x01\x7f", "\u00e9\xed\x95\x9c", "bad \xff\xfe"}),
      Json{{"text", "hello"}, {"k\"ey", Json::object()}, {"\xc3\xa9", Json::array()}, {"bad\xff", 1}},
      Json::array({nullptr, true, false, -7, 18446744073709551615ull, 2.5, 1e300, std::nan(""), INFINITY}),
      Json::array({Json::array({Json::array({"deep", Json{{"a", Json{{"b", "c"}}}}})})}),
      Json::object(),
      Json::array(),
  };
  for (const auto& v : values) {
    const std::string expected = "30" + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(*kivo::sio::encode(Packet{PacketType::kAck, "/", 0, v}).text, expected);
  }
}

// An event emitted by name and values is written as encode() writes the event's whole list, whatever the
// name, namespace or values (escapes, invalid UTF-8, nested binaries).
TEST(SocketIoParser, EncodesEventsAsTheirWholeList) {
  struct Case {
    std::string nsp;
    std::string event;
    std::vector<Json> args;
  };
  const Case cases[] = {
      {"/", "transcript_partial", {Json{{"text", "hello"}}}},
      {"/", "stop_command", {}},
      {"/admin", "two", {Json(1), Json::array({nullptr, true, 2.5})}},
      {"/", "quote\"back\\slash\ttab\x01", {Json("\u00e9\xff")}},
      {"/", "\xed\x95\x9c\xea\xb8\x80", {Json::object()}},
      {"/", "bin", {Json{{"a", Json::binary({1, 2})}}, Json::array({Json::binary({3})})}},
  };
  for (const auto& c : cases) {
    Json list = Json::array({c.event});
    for (const auto& a : c.args) list.push_back(a);
    auto whole = kivo::sio::encode(Packet{PacketType::kEvent, c.nsp, std::nullopt, list});
    auto by_name = kivo::sio::encode_event(c.nsp, c.event, c.args);
    EXPECT_EQ(*by_name.text, *whole.text) << c.event;
    ASSERT_EQ(by_name.attachments.size(), whole.attachments.size()) << c.event;
    for (std::size_t i = 0; i < whole.attachments.size(); ++i)
      EXPECT_EQ(*by_name.attachments[i], *whole.attachments[i]) << c.event;
  }
}

}  // namespace

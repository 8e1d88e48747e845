#include "live/pending_recording.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "live/pending_recording_handlers.h"
#include "platform/wav.h"
#include "test_support.h"
#include "wav_builder.h"

namespace kivo::live {
namespace {

using Bytes = Recording::Bytes;
using testing::ramp;
using testing::simple_wav;

Recording bytes_of(const std::string& s) { return Recording{Bytes(s.begin(), s.end())}; }

// What is pending, read through take() and put back unchanged.
std::optional<Recording> peek(PendingRecording& p) {
  PendingRecording::Taken t = p.take();
  std::optional<Recording> copy = t.recording;
  if (t.recording) {
    EXPECT_TRUE(p.put_back(std::move(t)));
  }
  return copy;
}

std::optional<Bytes> pending_bytes(PendingRecording& p) {
  std::optional<Recording> r = peek(p);
  if (!r || !r->bytes()) return std::nullopt;
  return *r->bytes();
}

TEST(PendingRecording, TakeAndPutBack) {
  PendingRecording p;
  EXPECT_FALSE(p.take().recording);
  p.replace(bytes_of("one"));
  PendingRecording::Taken t = p.take();
  ASSERT_TRUE(t.recording);
  EXPECT_FALSE(p.holding());
  // A second save running at the same time finds nothing to store.
  PendingRecording::Taken other = p.take();
  EXPECT_FALSE(other.recording);
  EXPECT_FALSE(p.put_back(std::move(other)));
  // The first save failed: the recording is pending again.
  EXPECT_TRUE(p.put_back(std::move(t)));
  EXPECT_EQ(pending_bytes(p), Bytes({'o', 'n', 'e'}));
}

TEST(PendingRecording, PutBackRefusedAfterANewerHandOverOrAClear) {
  PendingRecording p;
  p.replace(bytes_of("old"));
  PendingRecording::Taken t = p.take();
  p.replace(bytes_of("new"));
  EXPECT_FALSE(p.put_back(std::move(t)));
  EXPECT_EQ(pending_bytes(p), Bytes({'n', 'e', 'w'}));

  PendingRecording::Taken t2 = p.take();
  p.clear();
  EXPECT_FALSE(p.put_back(std::move(t2)));
  EXPECT_FALSE(p.holding());

  // A hand-over and a save's take in between are also newer than a taken recording.
  p.replace(bytes_of("a"));
  PendingRecording::Taken t3 = p.take();
  p.replace(bytes_of("b"));
  PendingRecording::Taken t4 = p.take();
  EXPECT_FALSE(p.put_back(std::move(t3)));
  EXPECT_TRUE(p.put_back(std::move(t4)));
  EXPECT_EQ(pending_bytes(p), Bytes({'b'}));
}

TEST(PendingRecording, ConcurrentSavesNeverStoreOneRecordingTwice) {
  // Hand-overs of numbered recordings race with saves that fail every other time and put theirs back.
  PendingRecording p;
  constexpr int kHandOvers = 2000;
  std::atomic<bool> done{false};
  std::mutex saved_mu;
  std::multiset<int> saved;
  auto saver = [&](int seed) {
    int n = seed;
    while (!done.load() || p.holding()) {
      PendingRecording::Taken t = p.take();
      if (!t.recording) continue;
      const Bytes& b = *t.recording->bytes();
      const int id = b[0] | (b[1] << 8);
      if (++n % 2 == 0 && p.put_back(std::move(t))) continue;
      std::lock_guard lock(saved_mu);
      saved.insert(id);
    }
  };
  std::thread s1(saver, 0), s2(saver, 1);
  for (int i = 0; i < kHandOvers; ++i)
    p.replace(Recording{Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}});
  done = true;
  s1.join();
  s2.join();
  for (int id : saved) EXPECT_EQ(saved.count(id), 1u) << id;
  EXPECT_TRUE(saved.count(kHandOvers - 1));  // the last hand-over is never lost
}

TEST(Recording, BytesToStore) {
  // What store_pieces passes on, joined, and how many pieces it took; nothing for a text it refuses.
  auto stored = [](const Recording& r) -> std::optional<std::pair<std::string, std::size_t>> {
    std::string out;
    std::size_t pieces = 0;
    const bool ok = r.store_pieces([&](std::string_view piece) {
      out.append(piece);
      ++pieces;
    });
    EXPECT_EQ(r.storable(), ok);
    if (!ok) {
      EXPECT_EQ(pieces, 0u);
      return std::nullopt;
    }
    return std::pair(out, pieces);
  };
  EXPECT_EQ(stored(bytes_of(std::string("\x00\xff", 2))),
            std::pair(std::string("\x00\xff", 2), std::size_t{1}));
  Recording text{std::string("caf\xc3\xa9\xc3\xbf")};  // "café" and U+00FF
  EXPECT_EQ(text.length(), 5u);
  EXPECT_EQ(stored(text), std::pair(std::string("caf\xe9\xff"), std::size_t{1}));
  EXPECT_EQ(stored(Recording{std::string("한")}), std::nullopt);
  // A Korean character at the very end refuses the whole text, before anything is passed on.
  EXPECT_EQ(stored(Recording{std::string(300000, 'a') + "한"}), std::nullopt);
  // A large text goes in pieces, never as one copy of the whole.
  std::string big;
  for (int i = 0; i < 600000; ++i) big += (i % 2) ? "\xc3\xa9" : "a";
  const auto large = stored(Recording{big});
  ASSERT_TRUE(large);
  EXPECT_EQ(large->first.size(), 600000u);
  EXPECT_EQ(large->first.substr(0, 4),
            "a\xe9"
            "a\xe9");
  EXPECT_GT(large->second, 1u);
}

// The handlers, with the outcome of the trust test given directly.
class HandlersTest : public ::testing::Test {
 protected:
  static std::vector<Json> one(Json v) {
    std::vector<Json> args;
    args.push_back(std::move(v));
    return args;
  }
  static Json bin(const Bytes& b) { return Json::binary(b); }

  static std::string ack_text(const sio::Ack& a) {
    if (!a.sends_packet()) return "(none)";
    return a.args().at(0).get<std::string>();
  }

  // Runs `f` and returns what it logged.
  template <typename F>
  static std::string logged(F&& f) {
    return kivo::testing::captured_stdout(std::forward<F>(f));
  }

  PendingRecording pending_;
  const Bytes earlier_ = Bytes{'e', 'a', 'r', 'l', 'y'};
  void SetUp() override { pending_.replace(Recording{earlier_}); }
};

TEST_F(HandlersTest, UntrustedSendersAreDeniedAndChangeNothing) {
  EXPECT_EQ(ack_text(handle_audio_blob(pending_, false, one(bin(ramp(10))))), "denied");
  EXPECT_EQ(ack_text(handle_audio_segments(pending_, false, one(bin(ramp(10))))), "denied");
  EXPECT_EQ(ack_text(handle_clear_audio_blob(pending_, false)), "denied");
  EXPECT_EQ(pending_bytes(pending_), earlier_);
}

TEST_F(HandlersTest, WholeRecordingIsMovedInNotCopied) {
  Json payload = bin(ramp(1000));
  const std::uint8_t* data = payload.get_binary().data();
  sio::Ack a = sio::Ack::none();
  EXPECT_EQ(logged([&] { a = handle_audio_blob(pending_, true, one(std::move(payload))); }),
            "Received audio blob: 1000 bytes\n");
  EXPECT_EQ(ack_text(a), "ok");
  PendingRecording::Taken t = pending_.take();
  ASSERT_TRUE(t.recording && t.recording->bytes());
  EXPECT_EQ(t.recording->bytes()->data(), data);
}

TEST_F(HandlersTest, WholeRecordingAsTextCountsCharacters) {
  std::string out =
      logged([&] { EXPECT_EQ(ack_text(handle_audio_blob(pending_, true, one("caf\xc3\xa9"))), "ok"); });
  EXPECT_EQ(out, "Received audio blob: 4 bytes\n");
  std::optional<Recording> r = peek(pending_);
  ASSERT_TRUE(r && r->text());
  EXPECT_EQ(*r->text(), "caf\xc3\xa9");
}

// A hand-over that is no recording still replaces the earlier one, which must never be saved with the
// consultation that this hand-over belongs to.
TEST_F(HandlersTest, WholeRecordingOfNoRecordingKindClearsWithoutAnswer) {
  for (Json v : {Json(nullptr), Json(42), Json::object({{"a", 1}}), Json(true), Json::array({1, 300})}) {
    pending_.replace(Recording{earlier_});
    std::string out =
        logged([&] { EXPECT_EQ(ack_text(handle_audio_blob(pending_, true, one(v))), "(none)") << v.dump(); });
    EXPECT_EQ(out, "") << v.dump();
    EXPECT_FALSE(pending_.holding()) << v.dump();
  }
}

TEST_F(HandlersTest, ClearEmptiesSilently) {
  std::string out = logged([&] { EXPECT_EQ(ack_text(handle_clear_audio_blob(pending_, true)), "ok"); });
  EXPECT_EQ(out, "");
  EXPECT_FALSE(pending_.holding());
  EXPECT_EQ(ack_text(handle_clear_audio_blob(pending_, true)), "ok");
}

TEST_F(HandlersTest, SegmentsThatChangeNothing) {
  struct Case {
    const char* name;
    Json payload;
    const char* ack;
  };
  const Case cases[] = {
      {"null", nullptr, "ok"},
      {"empty list", Json::array(), "ok"},
      {"empty bytes", bin({}), "ok"},
      {"empty text", "", "ok"},
      {"only empty segments", Json::array({bin({}), "", Json::array()}), "ok"},
      {"a text above U+00FF", Json::array({bin(ramp(4)), "한"}), "(none)"},
      {"a null segment", Json::array({bin(ramp(4)), nullptr}), "(none)"},
      {"a number", Json::array({bin(ramp(4)), 7}), "(none)"},
      {"a map", Json::object({{"a", 1}}), "(none)"},
      {"a byte value above 255", Json::array({Json::array({1, 256})}), "(none)"},
      {"a negative byte value", Json::array({Json::array({-1})}), "(none)"},
  };
  for (const Case& c : cases) {
    std::string out = logged(
        [&] { EXPECT_EQ(ack_text(handle_audio_segments(pending_, true, one(c.payload))), c.ack) << c.name; });
    EXPECT_EQ(out, "") << c.name;
    EXPECT_EQ(pending_bytes(pending_), earlier_) << c.name;
  }
}

TEST_F(HandlersTest, OneSegmentIsTakenUnchanged) {
  const Bytes not_wav = {'n', 'o', 't', ' ', 'w', 'a', 'v'};
  struct Case {
    const char* name;
    Json payload;
    Bytes expected;
  };
  const Case cases[] = {
      {"bytes alone", bin(not_wav), not_wav},
      {"a list of one", Json::array({bin(not_wav)}), not_wav},
      {"beside an empty one", Json::array({bin({}), bin(not_wav)}), not_wav},
      {"as text", "caf\xc3\xa9\xc3\xbf", Bytes{'c', 'a', 'f', 0xe9, 0xff}},
      {"as byte values", Json::array({Json::array({0, 128, 255})}), Bytes{0, 128, 255}},
  };
  for (const Case& c : cases) {
    std::string out =
        logged([&] { EXPECT_EQ(ack_text(handle_audio_segments(pending_, true, one(c.payload))), "ok"); });
    EXPECT_EQ(out, "") << c.name;
    EXPECT_EQ(pending_bytes(pending_), c.expected) << c.name;
  }
}

TEST_F(HandlersTest, SegmentsAreMerged) {
  const Bytes a = ramp(8, 1), b = ramp(12, 50);
  Json payload = Json::array({bin(simple_wav(1, 16000, 16, a)), bin({}), bin(simple_wav(1, 16000, 16, b))});
  std::string out =
      logged([&] { EXPECT_EQ(ack_text(handle_audio_segments(pending_, true, one(payload))), "ok"); });
  EXPECT_EQ(out, "Merged 2 audio segments -> 64 bytes\n");
  std::optional<Bytes> merged = pending_bytes(pending_);
  ASSERT_TRUE(merged);
  wav::ReadResult r = wav::read(*merged);
  ASSERT_TRUE(r.view) << r.error;
  EXPECT_EQ(r.view->data_size, 20u);
}

TEST_F(HandlersTest, FailedMergeKeepsTheFirstSegment) {
  const Bytes first = simple_wav(1, 16000, 16, ramp(8));
  const Bytes not_wav = {'x', 'y'};
  for (const std::vector<Bytes>& segments :
       {std::vector<Bytes>{first, not_wav}, std::vector<Bytes>{not_wav, first, first}}) {
    Json payload = Json::array();
    for (const Bytes& s : segments) payload.push_back(bin(s));
    std::string out =
        logged([&] { EXPECT_EQ(ack_text(handle_audio_segments(pending_, true, one(payload))), "ok"); });
    EXPECT_TRUE(out.starts_with("Audio merge failed (")) << out;
    EXPECT_TRUE(out.ends_with("); keeping first segment\n")) << out;
    EXPECT_EQ(pending_bytes(pending_), segments.front());
  }
}

}  // namespace
}  // namespace kivo::live

#include "platform/wav.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "test_support.h"
#include "wav_builder.h"

namespace kivo::wav {
namespace {

using testing::Bytes;
using testing::ramp;
using testing::simple_wav;
using testing::WavBuilder;

// The reader sees an allocation of exactly the file's size, so a read past the end is caught by the
// address sanitizer rather than landing in spare capacity.
ReadResult read_exact(const Bytes& file) {
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[file.size() + (file.empty() ? 1 : 0)]);
  std::copy(file.begin(), file.end(), copy.get());
  ReadResult r = read(std::span<const std::uint8_t>(copy.get(), file.size()));
  if (r.view) {
    EXPECT_LE(r.view->data_offset + r.view->data_size, file.size());
  }
  return r;
}

MergeResult merge_all(const std::vector<Bytes>& segments) {
  std::vector<std::span<const std::uint8_t>> views(segments.begin(), segments.end());
  return merge(views);
}

TEST(WavReader, FindsFormatAndData) {
  const Bytes samples = ramp(40);
  const Bytes file = simple_wav(2, 16000, 16, samples);
  ReadResult r = read_exact(file);
  ASSERT_TRUE(r.view) << r.error;
  EXPECT_EQ(r.view->format.channels, 2);
  EXPECT_EQ(r.view->format.sample_rate, 16000u);
  EXPECT_EQ(r.view->format.sample_width, 2);
  EXPECT_EQ(r.view->data_offset, 44u);
  EXPECT_EQ(r.view->data_size, 40u);
  EXPECT_EQ(r.view->frames(), 10u);
}

TEST(WavReader, SkipsOtherChunksAndOddPadding) {
  // A LIST chunk ahead of fmt, an odd-sized chunk (with its pad byte) between fmt and data.
  const Bytes samples = ramp(8, 100);
  const Bytes file =
      WavBuilder().chunk("LIST", ramp(10)).fmt(1, 8000, 8).chunk("junk", ramp(3)).data(samples).done();
  ReadResult r = read_exact(file);
  ASSERT_TRUE(r.view) << r.error;
  EXPECT_EQ(r.view->data_size, 8u);
  EXPECT_EQ(file[r.view->data_offset], 100);
}

TEST(WavReader, SampleWidthRoundsBitsUp) {
  for (auto [bits, width] :
       std::vector<std::pair<int, int>>{{8, 1}, {12, 2}, {16, 2}, {20, 3}, {24, 3}, {32, 4}, {40, 5}}) {
    ReadResult r = read_exact(simple_wav(1, 8000, static_cast<std::uint16_t>(bits), ramp(10)));
    ASSERT_TRUE(r.view) << bits << ": " << r.error;
    EXPECT_EQ(r.view->format.sample_width, width) << bits;
  }
}

TEST(WavReader, SizesBeyondTheFileAreCutToWhatIsThere) {
  // The data chunk claims 1000 bytes and the RIFF length is garbage; 10 bytes are there.
  Bytes file = WavBuilder().fmt(1, 8000, 16).data(ramp(10), 1000).done();
  file[4] = file[5] = file[6] = file[7] = 0xFF;
  ReadResult r = read_exact(file);
  ASSERT_TRUE(r.view) << r.error;
  EXPECT_EQ(r.view->data_size, 10u);
  EXPECT_EQ(r.view->frames(), 5u);
}

TEST(WavReader, RejectsBadInputCleanly) {
  struct Case {
    const char* name;
    Bytes file;
  };
  Bytes fmt_body = WavBuilder().fmt(1, 8000, 16).bytes;
  const std::vector<Case> cases = {
      {"empty", {}},
      {"shorter than a RIFF header", Bytes{'R', 'I', 'F', 'F', 0, 0}},
      {"not RIFF", WavBuilder("RIFX").fmt(1, 8000, 16).data(ramp(4)).done()},
      {"not WAVE", WavBuilder("RIFF", "AVI ").fmt(1, 8000, 16).data(ramp(4)).done()},
      {"header only", WavBuilder().done()},
      {"chunk header cut",
       [] {
         Bytes b = WavBuilder().done();
         b.insert(b.end(), {'f', 'm', 't', ' ', 16});
         return b;
       }()},
      {"fmt chunk cut short",
       [] {
         Bytes b = WavBuilder().fmt(1, 8000, 16).bytes;
         b.resize(12 + 8 + 10);
         return b;
       }()},
      {"fmt chunk declared short", WavBuilder().chunk("fmt ", ramp(12)).data(ramp(4)).done()},
      {"IEEE float", WavBuilder().fmt(1, 8000, 32, 3).data(ramp(8)).done()},
      {"extensible", WavBuilder().fmt(2, 8000, 16, 0xFFFE).data(ramp(8)).done()},
      {"zero channels", WavBuilder().fmt(0, 8000, 16).data(ramp(8)).done()},
      {"zero bits", WavBuilder().fmt(1, 8000, 0).data(ramp(8)).done()},
      {"data before fmt", WavBuilder().data(ramp(8)).fmt(1, 8000, 16).done()},
      {"no data chunk", WavBuilder().fmt(1, 8000, 16).chunk("LIST", ramp(4)).done()},
      {"no fmt chunk", WavBuilder().chunk("LIST", ramp(4)).data(ramp(4)).done()},
      {"chunk size overrunning the file hides the rest",
       WavBuilder().fmt(1, 8000, 16).chunk("LIST", ramp(4), 0x7FFFFFF0).data(ramp(4)).done()},
      {"odd chunk without its pad byte",
       WavBuilder().fmt(1, 8000, 16).chunk("junk", ramp(3), -1, false).data(ramp(4)).done()},
  };
  for (const Case& c : cases) {
    ReadResult r = read_exact(c.file);
    EXPECT_FALSE(r.view) << c.name;
    EXPECT_FALSE(r.error.empty()) << c.name;
  }
}

TEST(WavReader, EveryPrefixOfAFileIsHandledWithinItsBytes) {
  const Bytes file =
      WavBuilder().chunk("LIST", ramp(5)).fmt(2, 44100, 24).chunk("fact", ramp(4)).data(ramp(60)).done();
  for (std::size_t n = 0; n <= file.size(); ++n) {
    ReadResult r = read_exact(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_EQ(r.view.has_value(), r.error.empty()) << n;
  }
}

TEST(WavWriter, HeaderTakesWidthsOneToFour) {
  std::string error;
  for (std::uint16_t w = 1; w <= 4; ++w) EXPECT_TRUE(header(Format{1, 8000, w}, 0, &error)) << w;
  EXPECT_FALSE(header(Format{1, 8000, 0}, 0, &error));
  EXPECT_FALSE(header(Format{1, 8000, 5}, 0, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(header(Format{0, 8000, 2}, 0, &error));
  EXPECT_FALSE(header(Format{1, 8000, 2}, 0xFFFFFFFFu, &error));
}

TEST(WavWriter, HeaderIsReadBack) {
  std::string error;
  auto h = header(Format{2, 22050, 3}, 12, &error);
  ASSERT_TRUE(h);
  Bytes file(kHeaderSize + 12, 7);
  std::copy(h->begin(), h->end(), file.begin());
  ReadResult r = read_exact(file);
  ASSERT_TRUE(r.view) << r.error;
  EXPECT_EQ(r.view->format.channels, 2);
  EXPECT_EQ(r.view->format.sample_rate, 22050u);
  EXPECT_EQ(r.view->format.sample_width, 3);
  EXPECT_EQ(r.view->data_offset, kHeaderSize);
  EXPECT_EQ(r.view->data_size, 12u);
}

// Checks a WAV file with Python's wave module, a reader written by nobody here.
struct PythonWave {
  int channels = 0, width = 0, rate = 0, frames = 0;
  Bytes data;
};

PythonWave read_with_python(const Bytes& file) {
  const char* python = "/usr/bin/python3";
  if (::access(python, X_OK) != 0) {
    ADD_FAILURE() << "this test needs " << python << " (its wave module reads the merged file)";
    return {};
  }
  const kivo::testing::TempDir dir("kivo-wav");
  const std::filesystem::path wav = dir.path() / "merged.wav";
  const std::filesystem::path out = dir.path() / "out.txt";
  std::ofstream(wav, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  const std::string command = std::string(python) +
                              " -c \"import sys, wave; w = wave.open(sys.argv[1]); "
                              "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), "
                              "w.readframes(w.getnframes()).hex() or '-')\" " +
                              wav.string() + " > " + out.string();
  const int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << command;
  PythonWave result;
  std::ifstream in(out);
  std::string hex;
  in >> result.channels >> result.width >> result.rate >> result.frames >> hex;
  for (std::size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
    result.data.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return result;
}

TEST(WavMerge, SameFormatSegmentsJoinInOrder) {
  const Bytes a = ramp(3 * 4, 1), b = ramp(5 * 4, 101);  // 3 and 5 frames of stereo 16-bit
  MergeResult m = merge_all({simple_wav(2, 16000, 16, a), simple_wav(2, 16000, 16, b)});
  ASSERT_TRUE(m.file) << m.error;
  EXPECT_EQ(m.file->size(), kHeaderSize + a.size() + b.size());

  PythonWave w = read_with_python(*m.file);
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.width, 2);
  EXPECT_EQ(w.rate, 16000);
  EXPECT_EQ(w.frames, 8);
  Bytes expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(w.data, expected);
}

TEST(WavMerge, LaterFormatsAreAppendedAsTheyAre) {
  // The second segment is mono 8-bit at another rate, with a LIST chunk and an odd data length.
  const Bytes a = ramp(4 * 6, 1);  // 4 frames of stereo 24-bit
  const Bytes b = ramp(7, 200);
  const Bytes second = WavBuilder().chunk("LIST", ramp(3)).fmt(1, 8000, 8).data(b).done();
  MergeResult m = merge_all({simple_wav(2, 48000, 24, a), second});
  ASSERT_TRUE(m.file) << m.error;
  PythonWave w = read_with_python(*m.file);
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.width, 3);
  EXPECT_EQ(w.rate, 48000);
  Bytes expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  // Appended byte for byte, although 31 bytes are no whole number of the result's 6-byte frames; a player
  // reads the whole ones.
  EXPECT_EQ(Bytes(m.file->begin() + kHeaderSize, m.file->end()), expected);
  EXPECT_EQ(w.frames, 5);
  EXPECT_EQ(w.data, Bytes(expected.begin(), expected.begin() + 30));
}

TEST(WavMerge, TakesOnlyWholeFramesOfEachSegment) {
  // Segment one declares 10 bytes of 4-byte frames (2 whole); segment two declares more than it holds.
  const Bytes first = simple_wav(2, 8000, 16, ramp(10, 1));
  const Bytes second = WavBuilder().fmt(1, 8000, 16).chunk("data", ramp(7, 50), 400, false).done();
  // Segment three: width 5 (40 bits) is fine after the first, frames of its own size (10 bytes).
  const Bytes third = simple_wav(2, 8000, 40, ramp(25, 90));
  MergeResult m = merge_all({first, second, third});
  ASSERT_TRUE(m.file) << m.error;
  Bytes expected = ramp(8, 1);
  Bytes two = ramp(6, 50), three = ramp(20, 90);
  expected.insert(expected.end(), two.begin(), two.end());
  expected.insert(expected.end(), three.begin(), three.end());
  EXPECT_EQ(Bytes(m.file->begin() + kHeaderSize, m.file->end()), expected);
  EXPECT_EQ(read_with_python(*m.file).data, Bytes(expected.begin(), expected.begin() + 32));
}

TEST(WavMerge, FailsAsAWhole) {
  const Bytes good = simple_wav(1, 8000, 16, ramp(8));
  const Bytes not_wav = {'h', 'e', 'l', 'l', 'o'};
  struct Case {
    const char* name;
    std::vector<Bytes> segments;
  };
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"second is no WAV file", {good, not_wav}},
      {"first of three is no WAV file", {not_wav, good, good}},
      {"a float segment", {good, WavBuilder().fmt(1, 8000, 32, 3).data(ramp(8)).done()}},
      {"first segment 40-bit", {simple_wav(1, 8000, 40, ramp(10)), good}},
  };
  for (const Case& c : cases) {
    MergeResult m = merge_all(c.segments);
    EXPECT_FALSE(m.file) << c.name;
    EXPECT_FALSE(m.error.empty()) << c.name;
  }
}

}  // namespace
}  // namespace kivo::wav

// SPDX-License-Identifier: MIT
// The one parser of the frame CRCs, on text as the kernel gives it and as
// it should not: the records of the data file (one a line, padded with NUL
// bytes, cut anywhere between two reads), the CRTC that DRM's atomic state
// shows active, and when a buffer held on the display has settled.
#include "crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct line_case {
  const char *name;
  std::string text;
  crc_line kind;
  int64_t frame;
  std::vector<uint32_t> crc;
};

void PrintTo(const line_case &c, std::ostream *os) { *os << c.name; }

class Lines : public testing::TestWithParam<line_case> {};

TEST_P(Lines, AreRecordsOrNot) {
  const line_case &c = GetParam();
  crc_frame f;
  ASSERT_EQ(parse_crc_line(c.text.data(), c.text.size(), f), c.kind);
  if (c.kind == crc_line::malformed)
    return;
  EXPECT_EQ(f.frame, c.frame);
  EXPECT_EQ(std::vector<uint32_t>(f.crc, f.crc + f.values), c.crc);
}

const line_case lines[] = {
    {"vkms", "0x00000045 0x78189987", crc_line::counted, 0x45, {0x78189987}},
    // amdgpu gives three values, i915 five; uppercase digits too.
    {"three_values",
     "0xffffffff 0x0000ABCD 0x00001234 0x00000000",
     crc_line::counted,
     0xffffffff,
     {0xabcd, 0x1234, 0}},
    {"no_frame_counter",
     "XXXXXXXXXX 0x110f05a9",
     crc_line::uncounted,
     0,
     {0x110f05a9}},
    {"the_most_values",
     "0x00000001 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8 0x9 0xa",
     crc_line::counted,
     1,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    {"more_values",
     "0x00000001 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8 0x9 0xa 0xb",
     crc_line::malformed,
     0,
     {}},
    {"no_crc", "0x00000045", crc_line::malformed, 0, {}},
    {"a_space_after", "0x00000045 0x78189987 ", crc_line::malformed, 0, {}},
    {"two_spaces", "0x00000045  0x78189987", crc_line::malformed, 0, {}},
    {"no_0x", "00000045 78189987", crc_line::malformed, 0, {}},
    {"0X", "0X00000045 0x78189987", crc_line::malformed, 0, {}},
    {"not_hex", "0x0000004g 0x78189987", crc_line::malformed, 0, {}},
    {"more_than_32_bits", "0x00000045 0x178189987", crc_line::malformed, 0, {}},
    {"an_empty_value", "0x00000045 0x", crc_line::malformed, 0, {}},
    {"a_short_record", "0x000", crc_line::malformed, 0, {}},
    {"a_carriage_return",
     "0x00000045 0x78189987\r",
     crc_line::malformed,
     0,
     {}},
    {"words", "Overflow of CRC buffer", crc_line::malformed, 0, {}},
};

INSTANTIATE_TEST_SUITE_P(DataFile, Lines, testing::ValuesIn(lines),
                         [](const testing::TestParamInfo<line_case> &p) {
                           return p.param.name;
                         });

// The capture after feeding it `chunks', each read at its index in ms.
crc_capture *fed(std::initializer_list<std::string> chunks) {
  static crc_capture c;
  c = {};
  double at = 0;
  for (const std::string &chunk : chunks)
    feed_crc(c, chunk.data(), chunk.size(), at++);
  return &c;
}

// A record as DRM's read gives it: a line and its NUL.
std::string record(uint32_t frame, uint32_t crc) {
  char text[32];
  snprintf(text, sizeof text, "0x%08x 0x%08x\n", frame, crc);
  return std::string(text) + '\0';
}

TEST(Feed, ReadsEachRecordPastTheNulBytesAndBetweenReads) {
  const std::string two = record(0x45, 0x78189987) + record(0x46, 0xf2bebf54);
  // Three records, the second cut in three between reads, NUL padding left
  // over at the start of a read.
  const crc_capture &c =
      *fed({two.substr(0, 30), two.substr(30, 5), two.substr(35),
            std::string(3, '\0'), record(0x47, 0x110f05a9)});
  ASSERT_EQ(c.count, 3);
  EXPECT_EQ(c.malformed, 0);
  EXPECT_EQ(c.frames[0].frame, 0x45);
  EXPECT_EQ(c.frames[0].crc[0], 0x78189987u);
  EXPECT_EQ(c.frames[0].read_ms, 0);
  // A record is read when its line ends.
  EXPECT_EQ(c.frames[1].crc[0], 0xf2bebf54u);
  EXPECT_EQ(c.frames[1].read_ms, 2);
  EXPECT_EQ(c.frames[2].frame, 0x47);
  EXPECT_EQ(c.frames[2].read_ms, 4);
}

TEST(Feed, CountsTheLinesThatAreNoRecordAndGoesOn) {
  const crc_capture &c =
      *fed({record(1, 0xa), "0x00000002\n", std::string(200, '0') + "\n", "\n",
            record(2, 0xb)});
  ASSERT_EQ(c.count, 2);
  EXPECT_EQ(c.malformed, 2); // the short record and the line too long
  EXPECT_EQ(c.frames[1].crc[0], 0xbu);
}

TEST(Feed, UnwrapsTheFrameCounterAndRefusesAFrameAgain) {
  const crc_capture &c =
      *fed({record(0xfffffffe, 1), record(0xffffffff, 2), record(1, 3),
            record(1, 4), record(0, 5), record(3, 6)});
  ASSERT_EQ(c.count, 4);
  EXPECT_EQ(c.malformed, 2); // frame 1 again, and frame 0 after it
  EXPECT_EQ(c.frames[2].frame, 0x100000001);
  EXPECT_EQ(c.frames[3].frame, 0x100000003);
  EXPECT_EQ(c.uncounted, 0); // each frame DRM's vblank count
}

TEST(Feed, CountsTheFramesOfADriverWithoutACounter) {
  const crc_capture &c =
      *fed({record(7, 1), "XXXXXXXXXX 0x00000002\n", "XXXXXXXXXX 0x3\n"});
  ASSERT_EQ(c.count, 3);
  EXPECT_EQ(c.frames[1].frame, 8);
  EXPECT_EQ(c.frames[2].frame, 9);
  // Frames counted on, which DRM's vblank count at a pan cannot place.
  EXPECT_EQ(c.uncounted, 2);
}

TEST(Feed, KeepsTheFirstFramesOfACaptureTooLong) {
  crc_capture &c = *fed({});
  for (int i = 0; i < crc_frames_max + 3; i++) {
    const std::string r = record(uint32_t(i), uint32_t(i));
    feed_crc(c, r.data(), r.size(), i);
  }
  // A line that is no record is still counted, whatever comes after it.
  for (const std::string &more : {std::string("junk\n"), record(2000, 1)})
    feed_crc(c, more.data(), more.size(), 2000);
  EXPECT_EQ(c.count, crc_frames_max);
  EXPECT_EQ(c.malformed, 1);
  EXPECT_TRUE(c.full);
  EXPECT_EQ(c.frames[crc_frames_max - 1].frame, crc_frames_max - 1);
}

struct state_case {
  const char *name;
  const char *state;
  int crtc;
};

void PrintTo(const state_case &c, std::ostream *os) { *os << c.name; }

class States : public testing::TestWithParam<state_case> {};

TEST_P(States, NameTheFirstActiveCrtc) {
  EXPECT_EQ(active_crtc(GetParam().state), GetParam().crtc);
}

// As DRM prints its atomic state: planes, then CRTCs, then connectors.
const char two_crtcs[] = "plane[31]: plane-0\n"
                         "\tcrtc=crtc-1\n"
                         "\tactive=1\n" // no CRTC's
                         "crtc[35]: crtc-0\n"
                         "\tenable=0\n"
                         "\tactive=0\n"
                         "crtc[36]: crtc-1\n"
                         "\tenable=1\n"
                         "\tactive=1\n"
                         "connector[37]: Virtual-1\n"
                         "\tcrtc=crtc-1\n";

INSTANTIATE_TEST_SUITE_P(
    AtomicState, States,
    testing::Values(
        state_case{"the_second_active", two_crtcs, 1},
        state_case{"vkms",
                   "crtc[38]: crtc-0\n\tenable=1\n\tactive=1\n"
                   "\tself_refresh_active=0\n",
                   0},
        state_case{"none_active",
                   "crtc[35]: crtc-0\n\tactive=0\ncrtc[36]: crtc-1\n"
                   "\tactive=0\n",
                   0},
        state_case{"a_crtc_named_by_its_driver",
                   "crtc[40]: pipe A\n\tactive=0\ncrtc[41]: pipe B\n"
                   "\tactive=1",
                   1},
        state_case{"self_refresh_is_not_active",
                   "crtc[35]: crtc-0\n\tself_refresh_active=1\n"
                   "crtc[36]: crtc-1\n\tactive=1\n",
                   1},
        // A block after the CRTCs' ends the last.
        state_case{"active_past_the_crtcs",
                   "crtc[35]: crtc-0\n\tactive=0\ncrtc[36]: crtc-1\n"
                   "\tactive=0\nconnector[40]: X\n\tactive=1\n",
                   0},
        state_case{"no_state", "", 0}),
    [](const testing::TestParamInfo<state_case> &p) { return p.param.name; });

struct search_case {
  const char *name;
  crc_search found;
  scan_out_state state;
};

void PrintTo(const search_case &c, std::ostream *os) { *os << c.name; }

class Searches : public testing::TestWithParam<search_case> {};

TEST_P(Searches, SayWhyNoCrcFolder) {
  EXPECT_EQ(crc_search_state(GetParam().found), GetParam().state);
}

INSTANTIATE_TEST_SUITE_P(
    Found, Searches,
    testing::Values(
        search_case{
            "no_drm_card", {false, 0, true, 0}, scan_out_state::not_drm},
        search_case{"debugfs_not_roots",
                    {true, EACCES, true, 0},
                    scan_out_state::not_root},
        search_case{"not_mounted",
                    {true, ENOENT, false, 0},
                    scan_out_state::not_mounted},
        // Mounted, without the card's folder: a driver of no debugfs.
        search_case{"no_dri_folder",
                    {true, ENOENT, true, 0},
                    scan_out_state::no_source},
        search_case{"no_crc_folder",
                    {true, 0, true, ENOENT},
                    scan_out_state::no_source},
        search_case{"crc_folder_not_roots",
                    {true, 0, true, EACCES},
                    scan_out_state::not_root},
        search_case{"found", {true, 0, true, 0}, scan_out_state::seen}),
    [](const testing::TestParamInfo<search_case> &p) { return p.param.name; });

// Frames with these CRCs, read 10 ms apart from 0.
const crc_capture &frames(std::initializer_list<uint32_t> crcs) {
  static crc_capture c;
  c = {};
  for (uint32_t crc : crcs) {
    crc_frame &f = c.frames[c.count];
    f = {c.count, 1, {crc}, c.count * 10.0};
    c.count++;
  }
  return c;
}

TEST(Holds, SettleOnTheSameCrcTwiceInARowSinceThePan) {
  const crc_capture &c = frames({1, 1, 2, 2, 3, 2});
  const hold since_start = hold_of(c, -1);
  EXPECT_EQ(since_start.frames, 6);
  EXPECT_FALSE(since_start.settled);  // 3 then 2
  EXPECT_EQ(hold_of(c, 5).frames, 5); // those read after 5 ms
  const crc_capture &d = frames({1, 2, 3, 3});
  EXPECT_TRUE(hold_of(d, -1).settled);
  EXPECT_TRUE(hold_of(d, 15).settled);
  EXPECT_FALSE(hold_of(d, 25).settled); // one frame since
  EXPECT_FALSE(hold_of(frames({}), -1).settled);
}

// Each buffer's picture is the last two frames alike read between the pan
// that held it and the next, even where a frame came in between (a
// cursor's blink after the tool saw it settle); none where no two are.
TEST(CrcFigures, TakeEachPictureFromTheLastTwoFramesAlikeBeforeTheNextPan) {
  scan_out s = {};
  s.state = scan_out_state::seen;
  s.hold_ms[0] = 35;
  s.hold_ms[1] = 75;
  s.first_pan_ms = 115;
  // Read every 10 ms from 0: the found picture, then each hold's, the
  // first frame after each hold still the picture before it.
  const uint32_t crcs[] = {1, 1, 1, 7, 1, 2, 2, 8, 2, 3, 3, 9};
  for (uint32_t crc : crcs) {
    crc_frame &f = s.capture.frames[s.capture.count];
    f = {s.capture.count, 1, {crc}, s.capture.count * 10.0};
    s.capture.count++;
  }
  crc_frame pictures[3];
  ASSERT_TRUE(buffer_pictures(s, pictures));
  EXPECT_EQ(pictures[2].crc[0], 1u); // 1 1 1 7 before 35 ms
  EXPECT_EQ(pictures[0].crc[0], 2u); // 1 2 2 8 before 75 ms
  EXPECT_EQ(pictures[1].crc[0], 3u); // 2 3 3 9 before 115 ms
  // No two alike after the first hold and before the second.
  s.hold_ms[1] = 55;
  EXPECT_FALSE(buffer_pictures(s, pictures));
  // Nor before the first, from the capture's first frame.
  s.hold_ms[0] = 75;
  s.hold_ms[1] = 95;
  s.capture.frames[1].crc[0] = 5;
  s.capture.frames[2].crc[0] = 6;
  s.capture.frames[5].crc[0] = 4;
  EXPECT_FALSE(buffer_pictures(s, pictures)); // 1 5 6 7 1 4 2 8
}

} // namespace

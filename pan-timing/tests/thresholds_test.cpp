// SPDX-License-Identifier: MIT
// The documents that give fb_pan_timing's thresholds and counts give those
// of its source: the manual page, the README's "A display that tears" and
// pan-timing/README.md.
#include "verdict.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The document's text with each run of blanks one space, as it reads.
std::string read(const char *relative_path) {
  std::ifstream in(std::string(PROJECT_SOURCE_DIR) + "/" + relative_path);
  // An EXPECT, since a function that returns a value cannot use ASSERT. When the file does not
  // open, reading goes on with an empty text, so each phrase looked for in it fails as well.
  EXPECT_TRUE(in) << relative_path;
  std::ostringstream whole;
  whole << in.rdbuf();
  std::string text;
  for (char c : whole.str()) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    // A phrase that the document wraps over two lines still matches: "pans 20\n  times" becomes
    // "pans 20 times". Blanks at the start are dropped, and a run at the end leaves one space.
    if (!blank)
      text += c;
    else if (!text.empty() && text.back() != ' ')
      text += ' ';
  }
  return text;
}

// Writes a phrase as the document should have it, with the source's figures put in. The arguments
// go to snprintf unconverted, so each type must fit its place in the format: int for %d, double
// for %g, size_t for %zu. A phrase is cut at 255 characters.
template <typename... Figures>
std::string words(const char *format, Figures... figures) {
  char text[256];
  snprintf(text, sizeof text, format, figures...);
  return text;
}

// Looks for the phrase as an exact part of the text, markup included. The phrase needs single
// spaces, as read() leaves no longer run. A miss does not end the test, so one run names every
// phrase that is out of step.
void expect_in(const char *path, const std::string &text,
               const std::string &phrase) {
  EXPECT_NE(text.find(phrase), std::string::npos)
      << path << " does not say \"" << phrase << "\"";
}

TEST(Thresholds, AreTheSourcesInTheDocuments) {
  // Turns a share into the figure the page prints: 0.25 becomes 25, which %g writes without
  // decimals.
  const double percent = 100;
  const char *page = "pan-timing/fb_pan_timing.1.scd";
  const std::string manual = read(page);
  // Refresh rates are worked out from the thresholds, as 1000 divided by a period in ms gives Hz:
  // 4 ms would be 250 Hz. The rate for the timeout is cut to a whole number, so 90 ms would give
  // 11.
  for (const std::string &phrase : {
           words(". pans %d times, back to back,", pan_count),
           words("pans %d times more, with a pause of half a pan's time",
                 pan_count),
           words("waits for the vertical blank %d times the same way",
                 wait_count),
           words("where the pans took %g ms or more (and less than %g)",
                 waiting_ms, timeout_ms),
           words("when its median is %g ms or more: no display refreshes "
                 "faster than %g Hz",
                 waiting_ms, 1000 / waiting_ms),
           words("A median of %g ms or more is the kernel's 100 ms timeout "
                 "(no display refreshes slower than %d Hz)",
                 timeout_ms, int(1000 / timeout_ms)),
           words("within %g %% of the waits'", period_tolerance * percent),
           words("at most %g %% of what the pans between the pauses take",
                 paused_share * percent),
       })
    expect_in(page, manual, phrase);

  // Each document words the same constants its own way, so changing one means editing all of those
  // that quote it.
  const std::string readme = read("README.md");
  for (const std::string &phrase : {
           words("pans %d times back to back", pan_count),
           words("and %d times more with a pause", pan_count),
           words("times %d waits for the vertical blank", wait_count),
           words("a median of %g ms or more waits, one of %g ms or more is "
                 "the kernel's 100 ms timeout",
                 waiting_ms, timeout_ms),
       })
    expect_in("README.md", readme, phrase);

  const std::string tool_readme = read("pan-timing/README.md");
  for (const std::string &phrase : {
           words("times %d pans back to back", pan_count),
           words("%d more with a pause of half a pan's time", pan_count),
           words("then %d waits for the vertical blank", wait_count),
       })
    expect_in("pan-timing/README.md", tool_readme, phrase);
}

// The frame CRCs' thresholds, where the documents give them.
TEST(Thresholds, OfTheFrameCrcsAreTheSourcesInTheDocuments) {
  // The manual page words the share of a frame, and of the pans.
  ASSERT_EQ(crc_read_share, 0.25);
  // No figure can be put into words such as "half" or "a quarter", so the values are pinned here.
  // Changing either share stops the test before the phrases are looked up, a sign that the page's
  // wording must change too.
  ASSERT_EQ(shown_share, 0.5);
  const char *page = "pan-timing/fb_pan_timing.1.scd";
  const std::string manual = read(page);
  // The fixed phrases are wrapped in std::string because a braced list in a range-for needs
  // elements of one type. The silence limit is quoted in seconds: 1000 ms reads as 1.
  for (const std::string &phrase : {
           words("each until %d frames in a row read after the pan show the "
                 "same CRC (at most %d frames)",
                 settled_frames, hold_frames_max),
           words("A source that gives no frame within %d s is reported",
                 crc_silence_ms / 1000),
           words("*no frame within %d s*", crc_silence_ms / 1000),
           std::string("made at least a quarter of a frame before the frame "
                       "was read"),
           std::string("less a quarter of a frame, rounded up"),
           std::string("at least half of the timed pans were shown"),
           std::string("fewer than half"),
           words("The tool reads %d frames after the pan back.", frames_after),
           words("the median pan shows within %d frames",
                 synced_latency_frames),
           words("the median pan shows more than %d frames after it",
                 synced_latency_frames),
           words("a picture the display held for %d frames in a row",
                 settled_frames),
       })
    expect_in(page, manual, phrase);

  const std::string readme = read("README.md");
  for (const std::string &phrase : {
           words("until %d frames in a row agree", settled_frames),
           words("the median pan within %d frames", synced_latency_frames),
           words("no frame within %d s", crc_silence_ms / 1000),
       })
    expect_in("README.md", readme, phrase);

  expect_in(
      "pan-timing/README.md", read("pan-timing/README.md"),
      words("until %d frames in a row show the same CRC", settled_frames));
}

// The lines that quote the device path are cut where the diagnosis, which
// prints them again, cuts its own.
TEST(Thresholds, TheLinesAreCutWhereTheDiagnosisCutsItsOwn) {
  // The script must keep the assignment in just this form, with no spaces around the equals sign.
  const char *diagnosis = "diagnose/fb_multiple_buffering_diagnose";
  expect_in(diagnosis, read(diagnosis), words("line_limit=%zu", line_limit));
  const char *page = "pan-timing/fb_pan_timing.1.scd";
  expect_in(page, read(page),
            words("would be longer than %zu characters", line_limit));
}

} // namespace

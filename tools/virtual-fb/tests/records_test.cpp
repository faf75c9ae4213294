// SPDX-License-Identifier: MIT
// The stand-in's records and settings, with no preload: what the log says
// the display shows at each offset, the terminal's status line and its
// redraw on SIGWINCH, and colour layouts as the settings read them.
extern "C" {
#include "picture.h"
#include "real.h"
#include "settings.h"
#include "terminal.h"
}
#include "usual_layouts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// A virtual area of 4 x 2 pixels of 32 bits, XRGB: red in columns 0 and 1,
// green in 2 and 3 of row 0, blue in 2 and 3 of row 1, white in the rest.
class Screen {
public:
  Screen() {
    var.xres = 2;
    var.yres = 1;
    var.xres_virtual = 4;
    var.yres_virtual = 2;
    var.bits_per_pixel = 32;
    var.red = {16, 8, 0};
    var.green = {8, 8, 0};
    var.blue = {0, 8, 0};
    fix.line_length = 16;
    const uint32_t pixels[8] = {0xff0000, 0xff0000, 0x00ff00, 0x00ff00,
                                0xffffff, 0xffffff, 0x0000ff, 0x0000ff};
    fd = memfd_create("records-test", MFD_CLOEXEC);
    EXPECT_EQ(write(fd, pixels, sizeof pixels), ssize_t(sizeof pixels));
  }
  ~Screen() { close(fd); }
  display_view view() const { return {fd, 32, &var, &fix}; }
  std::string shows(uint32_t xoffset, uint32_t yoffset) {
    var.xoffset = xoffset;
    var.yoffset = yoffset;
    const display_view v = view();
    char text[16] = "";
    EXPECT_TRUE(picture_inspect(&v, nullptr, text));
    return text;
  }
  fb_var_screeninfo var{};
  fb_fix_screeninfo fix{};
  int fd = -1;
};

TEST(Picture, IsTheVisibleRectangleAtTheOffsets) {
  Screen screen;
  EXPECT_EQ(screen.shows(0, 0), "#ff0000");
  EXPECT_EQ(screen.shows(2, 0), "#00ff00");
  EXPECT_EQ(screen.shows(2, 1), "#0000ff");
  EXPECT_EQ(screen.shows(1, 0), "mixed");
  EXPECT_EQ(screen.shows(0, 1), "#ffffff");
  // Rows past the memory read as black.
  EXPECT_EQ(screen.shows(0, 2), "#000000");
}

TEST(Terminal, StatusLineNamesTheBufferShownAndTheLast) {
  const struct {
    uint32_t yres, yres_virtual, yoffset;
    int64_t seconds;
    const char *status;
  } cases[] = {
      {480, 1440, 0, 0, "buffer 0 (of 0 to 2)   yoffset 0   00:00 elapsed"},
      {480, 1440, 480, 3, "buffer 1 (of 0 to 2)   yoffset 480   00:03 elapsed"},
      {600, 1200, 600, 125,
       "buffer 1 (of 0 to 1)   yoffset 600   02:05 elapsed"},
      // Rows past the last whole buffer are no buffer.
      {480, 1000, 240, 59,
       "buffer 0 (of 0 to 1)   yoffset 240   00:59 elapsed"},
      {0, 0, 0, 0, "buffer 0 (of 0 to 0)   yoffset 0   00:00 elapsed"},
  };
  for (const auto &c : cases) {
    fb_var_screeninfo var{};
    var.yres = c.yres;
    var.yres_virtual = c.yres_virtual;
    var.yoffset = c.yoffset;
    char status[160];
    terminal_status(&var, c.seconds, status, sizeof status);
    EXPECT_STREQ(status, c.status);
  }
}

// What the terminal (a pseudo-terminal here) is sent until nothing more
// comes.
std::string sent(int controller) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(controller, buffer, sizeof buffer);
    if (n <= 0)
      return text;
    text.append(buffer, size_t(n));
  }
}

// Once a second the status line alone is brought up to date; the picture
// only after a pan, or when SIGWINCH asks (a resize, or scripts/demo after
// a stop).
TEST(Terminal, DrawsThePictureAgainWhenSigwinchAsks) {
  real_look_up();
  const int controller = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(controller, 0);
  ASSERT_EQ(grantpt(controller), 0);
  ASSERT_EQ(unlockpt(controller), 0);
  const winsize size = {12, 80, 0, 0};
  ASSERT_EQ(ioctl(controller, TIOCSWINSZ, &size), 0);
  terminal_open(ptsname(controller));
  Screen screen;
  screen.shows(0, 0);
  const display_view view = screen.view();
  // Red pixels in the foreground colour of half blocks.
  const std::string half_block = "\xe2\x96\x80", red = "\033[38;2;255;0;0m";
  const auto picture = [&](const std::string &text) {
    return text.find(red) != std::string::npos &&
           text.find(half_block) != std::string::npos;
  };

  terminal_show(&view, 1, true);
  std::string text = sent(controller);
  EXPECT_TRUE(picture(text)) << text;
  EXPECT_NE(text.find("buffer 0 (of 0 to 1)"), std::string::npos) << text;

  terminal_show(&view, 2, false);
  text = sent(controller);
  EXPECT_FALSE(picture(text)) << text;
  EXPECT_NE(text.find("00:02 elapsed"), std::string::npos) << text;

  raise(SIGWINCH);
  EXPECT_TRUE(terminal_redraw_asked());
  terminal_show(&view, 3, false);
  text = sent(controller);
  EXPECT_TRUE(picture(text)) << text;
  EXPECT_FALSE(terminal_redraw_asked());
  close(controller);
}

TEST(Settings, ReadColourFieldsAsOffsetLengthAndMsbRight) {
  const struct {
    const char *text;
    fb_bitfield field;
  } cases[] = {
      {"16/8", {16, 8, 0}},
      {"11/5/1", {11, 5, 1}},
      {"0/0/0", {0, 0, 0}},
      {"0x18/010", {24, 8, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    setenv("VIRTUAL_FB_RED", c.text, 1);
    settings s;
    read_settings(&s);
    EXPECT_EQ(s.var.red.offset, c.field.offset);
    EXPECT_EQ(s.var.red.length, c.field.length);
    EXPECT_EQ(s.var.red.msb_right, c.field.msb_right);
  }
  unsetenv("VIRTUAL_FB_RED");
}

// Left unset, the colour fields are the usual layout of the depth
// (tools/usual-layouts.txt), which the tests and the sweeps assume too.
TEST(Settings, TakeTheUsualColourLayoutOfTheDepth) {
  const struct {
    uint32_t bits_per_pixel;
    struct {
      fb_bitfield red, green, blue;
    } layout;
  } usual_layouts[] = {FB_USUAL_LAYOUTS};
  for (const auto &usual : usual_layouts) {
    const std::string depth = std::to_string(usual.bits_per_pixel);
    SCOPED_TRACE(depth + " bits");
    setenv("VIRTUAL_FB_BITS_PER_PIXEL", depth.c_str(), 1);
    settings s;
    read_settings(&s);
    const fb_bitfield *fields[][2] = {{&s.var.red, &usual.layout.red},
                                      {&s.var.green, &usual.layout.green},
                                      {&s.var.blue, &usual.layout.blue}};
    for (const auto &field : fields) {
      EXPECT_EQ(field[0]->offset, field[1]->offset);
      EXPECT_EQ(field[0]->length, field[1]->length);
      EXPECT_EQ(field[0]->msb_right, field[1]->msb_right);
    }
  }
  unsetenv("VIRTUAL_FB_BITS_PER_PIXEL");
}

TEST(Settings, TakePanStepsUpToWhatTheFixedRecordHolds) {
  setenv("VIRTUAL_FB_XPANSTEP", "0", 1);
  setenv("VIRTUAL_FB_YPANSTEP", "65535", 1);
  setenv("VIRTUAL_FB_YWRAPSTEP", "0xffff", 1);
  settings s;
  read_settings(&s);
  EXPECT_EQ(s.fix.xpanstep, 0);
  EXPECT_EQ(s.fix.ypanstep, 65535);
  EXPECT_EQ(s.fix.ywrapstep, 65535);
  unsetenv("VIRTUAL_FB_XPANSTEP");
  unsetenv("VIRTUAL_FB_YPANSTEP");
  unsetenv("VIRTUAL_FB_YWRAPSTEP");
}

} // namespace

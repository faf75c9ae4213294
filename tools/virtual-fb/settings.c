// SPDX-License-Identifier: MIT
#include "settings.h"

#include "errno_names.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// The largest device memory: what the 32-bit smem_len can hold, and on a
// 32-bit machine what can be mapped beside the program at all.
#if UINTPTR_MAX > UINT32_MAX
#define MAX_MEMORY UINT32_MAX
// Ends the sentence "more than ..." in the message that read_settings prints, so it must agree
// with MAX_MEMORY.
#define MAX_MEMORY_TEXT "the 4 GiB that smem_len can hold"
#else
#define MAX_MEMORY (UINT32_MAX / 2)
#define MAX_MEMORY_TEXT "the 2 GiB a 32-bit process can map"
#endif

// Ends the process at the first bad value, so the readers below return only values that passed
// their checks. _exit runs none of the program's atexit handlers and flushes none of its streams;
// the message still appears, as stderr is not buffered.
static _Noreturn void bad_setting(const char *name, const char *value,
                                  const char *expected) {
  fprintf(stderr, "virtual-fb: %s=%s: expected %s\n", name, value, expected);
  _exit(VIRTUAL_FB_EXIT_BAD_SETTING);
}

static bool parse_u32(const char *text, uint32_t *out) {
  // strtoull would skip leading spaces and take a sign, turning "-1" into a huge number, so the
  // text must start with a digit. This also refuses an empty string.
  if (*text < '0' || *text > '9')
    return false;
  char *end;
  // strtoull reports overflow through errno and never clears it, so an old error would otherwise
  // look like a new one.
  errno = 0;
  unsigned long long value = strtoull(text, &end, 0);
  // Text left over makes the number invalid: "12px" stops at p, and "08" at 8, because the leading
  // 0 selects octal.
  if (errno || *end || value > UINT32_MAX)
    return false;
  *out = (uint32_t)value;
  return true;
}

// An unsigned 32-bit number (decimal, 0x hexadecimal or 0 octal); the
// default when unset.
static uint32_t number(const char *name, uint32_t fallback) {
  const char *text = getenv(name);
  // A variable set to nothing counts as unset, here and in the other readers.
  if (!text || !*text)
    return fallback;
  uint32_t value;
  if (!parse_u32(text, &value))
    bad_setting(name, text, "an unsigned 32-bit number");
  return value;
}

// A pan step: the 16 bits that the fixed record holds.
static uint16_t pan_step(const char *name, uint16_t fallback) {
  const uint32_t value = number(name, fallback);
  // Only the variable can give a value this large, as the fallback has 16 bits, so getenv does not
  // return NULL here.
  if (value > UINT16_MAX)
    bad_setting(name, getenv(name), "a number from 0 to 65535");
  return (uint16_t)value;
}

static bool flag(const char *name, bool fallback) {
  const char *text = getenv(name);
  if (!text || !*text)
    return fallback;
  if (!strcmp(text, "1"))
    return true;
  if (!strcmp(text, "0"))
    return false;
  bad_setting(name, text, "0 or 1");
}

// An errno value by name (ENOENT) or number; 0 when unset.
static int error_value(const char *name, int fallback) {
  const char *text = getenv(name);
  if (!text || !*text)
    return fallback;
  // Names are tried first; 0 means that the text is no known name and may still be a number.
  const int named = errno_value(text);
  if (named)
    return named;
  uint32_t value;
  // Linux keeps errno values within 1 to 4095. An explicit 0 is refused: to ask for no error, the
  // variable is left unset.
  if (parse_u32(text, &value) && value > 0 && value < 4096)
    return (int)value;
  bad_setting(name, text, "an errno name such as ENOENT, or its number");
}

// The string is not copied: the result points into the environment, and so do the paths that
// read_settings stores. NULL stands for unset or empty.
static const char *path(const char *name) {
  const char *text = getenv(name);
  return text && *text ? text : NULL;
}

// A colour bit-field as OFFSET/LENGTH or OFFSET/LENGTH/MSB_RIGHT.
static struct fb_bitfield bitfield(const char *name, uint32_t offset,
                                   uint32_t length) {
  struct fb_bitfield field = {offset, length, 0};
  const char *text = getenv(name);
  if (!text || !*text)
    return field;
  char copy[64];
  // The copy has room for 63 characters and the final zero; it is needed because the split below
  // writes into the text, which belongs to the environment.
  if (strlen(text) >= sizeof copy)
    bad_setting(name, text, "OFFSET/LENGTH[/MSB_RIGHT]");
  strcpy(copy, text);
  char *parts[3] = {copy, NULL, NULL};
  int count = 1;
  for (char *p = copy; *p; p++)
    if (*p == '/') {
      // A third slash would start a fourth part, for which parts has no room.
      if (count == 3)
        bad_setting(name, text, "OFFSET/LENGTH[/MSB_RIGHT]");
      *p = '\0';
      // Each slash becomes the end of one part and the next part starts behind it: "11/5" gives
      // "11" and "5", with count 2.
      parts[count++] = p + 1;
    }
  // msb_right keeps its 0 when only two parts are given. An empty part, as in "11/", fails in
  // parse_u32.
  if (count < 2 || !parse_u32(parts[0], &field.offset) ||
      !parse_u32(parts[1], &field.length) ||
      (count == 3 && !parse_u32(parts[2], &field.msb_right)))
    bad_setting(name, text, "OFFSET/LENGTH[/MSB_RIGHT]");
  return field;
}

// Every variable the stand-in reads.
static const char *const known_names[] = {
    "VIRTUAL_FB_DEVICE",
    "VIRTUAL_FB_BITS_PER_PIXEL",
    "VIRTUAL_FB_XRES",
    "VIRTUAL_FB_YRES",
    "VIRTUAL_FB_XRES_VIRTUAL",
    "VIRTUAL_FB_YRES_VIRTUAL",
    "VIRTUAL_FB_XOFFSET",
    "VIRTUAL_FB_YOFFSET",
    "VIRTUAL_FB_RED",
    "VIRTUAL_FB_GREEN",
    "VIRTUAL_FB_BLUE",
    "VIRTUAL_FB_TRANSP",
    "VIRTUAL_FB_XPANSTEP",
    "VIRTUAL_FB_YPANSTEP",
    "VIRTUAL_FB_YWRAPSTEP",
    "VIRTUAL_FB_LINE_LENGTH",
    "VIRTUAL_FB_SMEM_LEN",
    "VIRTUAL_FB_CAN_PAN",
    "VIRTUAL_FB_FAIL_OPEN",
    "VIRTUAL_FB_NOT_FRAMEBUFFER",
    "VIRTUAL_FB_FAIL_FSCREENINFO",
    "VIRTUAL_FB_FAIL_VSCREENINFO",
    "VIRTUAL_FB_FAIL_MMAP",
    "VIRTUAL_FB_FAIL_PAN",
    "VIRTUAL_FB_FAIL_PAN_ERRNO",
    "VIRTUAL_FB_HELD",
    "VIRTUAL_FB_REFRESH",
    "VIRTUAL_FB_VSYNC",
    "VIRTUAL_FB_CLOCK",
    "VIRTUAL_FB_SPEED",
    "VIRTUAL_FB_PAN_LIMIT",
    "VIRTUAL_FB_LOG",
    "VIRTUAL_FB_PNG_DIR",
    "VIRTUAL_FB_MEMORY",
    "VIRTUAL_FB_FILL",
    "VIRTUAL_FB_TERMINAL",
};
// The list serves only the warning below. A setting that is read but not listed would work and
// still be reported as ignored, so a new one must be added in both places.
#define KNOWN_NAMES (sizeof known_names / sizeof known_names[0])

// The edit distance between a and the first b_length bytes of b, capped
// at 3 (anything further is no likely slip of the keyboard).
static size_t distance(const char *a, size_t a_length, const char *b,
                       size_t b_length) {
  enum { MAX_NAME = 64 };
  // Keeps every index within row, which has entries for lengths 0 to 63.
  if (a_length >= MAX_NAME || b_length >= MAX_NAME)
    return 3;
  // A single row of the usual edit distance table: after round i, row[j] is the distance between
  // the first i bytes of a and the first j of b. It starts as the distances from an empty a.
  size_t row[MAX_NAME];
  for (size_t j = 0; j <= b_length; j++)
    row[j] = j;
  for (size_t i = 1; i <= a_length; i++) {
    // Holds the previous round's row[j - 1], which the inner loop has already overwritten by the
    // time it is needed.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b_length; j++) {
      const size_t above = row[j];
      // The cheapest of three edits wins: replacing a byte (free if they match), dropping one of
      // a, or adding one of b.
      size_t best = diagonal + (a[i - 1] != b[j - 1]);
      if (above + 1 < best)
        best = above + 1;
      if (row[j - 1] + 1 < best)
        best = row[j - 1] + 1;
      row[j] = best;
      diagonal = above;
    }
  }
  return row[b_length] < 3 ? row[b_length] : 3;
}

// Warns about every VIRTUAL_FB_* variable that is none of the stand-in's,
// naming the closest known one when it is a likely slip of the keyboard: a
// misspelt setting would otherwise be ignored in silence.
static void warn_about_unknown_names(void) {
  extern char **environ;
  static const char prefix[] = "VIRTUAL_FB_";
  for (char **entry = environ; entry && *entry; entry++) {
    const char *text = *entry;
    if (strncmp(text, prefix, sizeof prefix - 1) != 0)
      continue;
    const char *equals = strchr(text, '=');
    // The name alone, without "=value", is compared and printed; it has no zero behind it, hence
    // the explicit length.
    const size_t length = equals ? (size_t)(equals - text) : strlen(text);
    const char *closest = NULL;
    // One above the largest distance worth a suggestion, so a result of 3 from distance never
    // counts as close.
    size_t best = 3;
    bool known = false;
    for (size_t i = 0; i < KNOWN_NAMES && !known; i++) {
      const size_t known_length = strlen(known_names[i]);
      const size_t d = distance(known_names[i], known_length, text, length);
      known = d == 0;
      // One slip in three letters of the name after the prefix, at most two.
      const size_t slips = (known_length - (sizeof prefix - 1)) / 3;
      // For VIRTUAL_FB_XRS, XRES is at distance 1 and its 4 letters allow 4 / 3 = 1 slip, so it is
      // suggested. On a tie the name earlier in the list stays.
      if (d <= slips && d < best) {
        best = d;
        closest = known_names[i];
      }
    }
    if (known)
      continue;
    if (closest)
      fprintf(stderr,
              "virtual-fb: %.*s is no setting of the stand-in (did you mean "
              "%s?); ignored\n",
              (int)length, text, closest);
    else
      fprintf(stderr,
              "virtual-fb: %.*s is no setting of the stand-in; ignored "
              "(see tools/virtual-fb/README.md)\n",
              (int)length, text);
  }
}

// Fills *s from the environment, or ends the process on a bad value. The order matters: the sizes
// and the depth supply defaults for the virtual area, the colour fields, the row length and the
// memory size, and the refresh rate decides which vsync settings are allowed.
void read_settings(struct settings *s) {
  memset(s, 0, sizeof *s);
  // Comes before the settings are read, so a misspelt name is reported even if a bad value then
  // ends the process.
  warn_about_unknown_names();
  s->device_path = path("VIRTUAL_FB_DEVICE");
  if (!s->device_path)
    s->device_path = "/dev/fb0";

  struct fb_var_screeninfo *var = &s->var;
  var->bits_per_pixel = number("VIRTUAL_FB_BITS_PER_PIXEL", 32);
  var->xres = number("VIRTUAL_FB_XRES", 640);
  var->yres = number("VIRTUAL_FB_YRES", 480);
  var->xres_virtual = number("VIRTUAL_FB_XRES_VIRTUAL", var->xres);
  // Three screens high by default: 480 visible rows give 1440.
  var->yres_virtual = number("VIRTUAL_FB_YRES_VIRTUAL", 3 * var->yres);
  var->xoffset = number("VIRTUAL_FB_XOFFSET", 0);
  var->yoffset = number("VIRTUAL_FB_YOFFSET", 0);
  // The usual layouts for the depth: RGB 5:6:5, and 8 bits a component
  // from 24 bits on.
  if (var->bits_per_pixel == 16) {
    var->red = bitfield("VIRTUAL_FB_RED", 11, 5);
    var->green = bitfield("VIRTUAL_FB_GREEN", 5, 6);
    var->blue = bitfield("VIRTUAL_FB_BLUE", 0, 5);
  } else {
    var->red = bitfield("VIRTUAL_FB_RED", 16, 8);
    var->green = bitfield("VIRTUAL_FB_GREEN", 8, 8);
    var->blue = bitfield("VIRTUAL_FB_BLUE", 0, 8);
  }
  // Length 0 means that the pixel has no transparency bits.
  var->transp = bitfield("VIRTUAL_FB_TRANSP", 0, 0);
  var->activate = FB_ACTIVATE_NOW;
  var->height = UINT32_MAX; // size in millimetres unknown
  var->width = UINT32_MAX;
  var->vmode = FB_VMODE_NONINTERLACED;

  struct fb_fix_screeninfo *fix = &s->fix;
  strncpy(fix->id, "virtual-fb", sizeof fix->id);
  fix->type = FB_TYPE_PACKED_PIXELS;
  fix->visual = FB_VISUAL_TRUECOLOR;
  fix->xpanstep = pan_step("VIRTUAL_FB_XPANSTEP", 1);
  fix->ypanstep = pan_step("VIRTUAL_FB_YPANSTEP", 1);
  fix->ywrapstep = pan_step("VIRTUAL_FB_YWRAPSTEP", 0);
  const uint64_t row_bits = (uint64_t)var->xres_virtual * var->bits_per_pixel;
  // Rounded up to whole bytes: 640 pixels of 32 bits take 2560 bytes, and 10 pixels of 1 bit take
  // 2.
  fix->line_length =
      number("VIRTUAL_FB_LINE_LENGTH", (uint32_t)((row_bits + 7) / 8));
  // By default exactly what the rows of the virtual area take; a device
  // with more than smem_len can say is refused rather than given a wrapped
  // size.
  const uint64_t rows_bytes = (uint64_t)fix->line_length * var->yres_virtual;
  const char *smem_len = getenv("VIRTUAL_FB_SMEM_LEN");
  // Checks only the computed size, as a length set by hand replaces it. The defaults give 2560 x
  // 1440 = 3686400 bytes.
  if ((!smem_len || !*smem_len) && rows_bytes > MAX_MEMORY) {
    fprintf(stderr,
            "virtual-fb: VIRTUAL_FB_LINE_LENGTH (%u) x VIRTUAL_FB_YRES_VIRTUAL "
            "(%u) is %llu bytes of device memory, more than %s; use smaller "
            "sizes, or set VIRTUAL_FB_SMEM_LEN\n",
            fix->line_length, var->yres_virtual, (unsigned long long)rows_bytes,
            MAX_MEMORY_TEXT);
    _exit(VIRTUAL_FB_EXIT_BAD_SETTING);
  }
  // The cast loses nothing when the fallback is used, because the check above has limited
  // rows_bytes to 32 bits.
  fix->smem_len = number("VIRTUAL_FB_SMEM_LEN", (uint32_t)rows_bytes);
  s->can_pan = flag("VIRTUAL_FB_CAN_PAN", true);

  // For these errors 0 stands for none set, which is why error_value does not take 0 from the
  // environment.
  s->open_error = error_value("VIRTUAL_FB_FAIL_OPEN", 0);
  s->not_framebuffer = flag("VIRTUAL_FB_NOT_FRAMEBUFFER", false);
  s->fscreeninfo_error = error_value("VIRTUAL_FB_FAIL_FSCREENINFO", 0);
  s->vscreeninfo_error = error_value("VIRTUAL_FB_FAIL_VSCREENINFO", 0);
  s->mmap_error = error_value("VIRTUAL_FB_FAIL_MMAP", 0);
  s->pan_failure = number("VIRTUAL_FB_FAIL_PAN", 0);
  s->pan_error = error_value("VIRTUAL_FB_FAIL_PAN_ERRNO", EINVAL);
  s->held = flag("VIRTUAL_FB_HELD", false);

  const char *clock = getenv("VIRTUAL_FB_CLOCK");
  // strcmp returns 0 on a match, so this holds only when the text is neither of the two words.
  if (clock && *clock && strcmp(clock, "real") && strcmp(clock, "fake"))
    bad_setting("VIRTUAL_FB_CLOCK", clock, "real or fake");
  s->fake_clock = clock && !strcmp(clock, "fake");
  s->speed = 1.0;
  const char *speed = getenv("VIRTUAL_FB_SPEED");
  if (speed && *speed) {
    char *end;
    s->speed = strtod(speed, &end);
    // Written as a negated range so that "nan", which strtod accepts, is refused too: every
    // comparison with it is false. "inf" fails the upper limit, and text without a number leaves
    // *end at its first character.
    if (*end || !(s->speed > 0 && s->speed < 1e9))
      bad_setting("VIRTUAL_FB_SPEED", speed, "a number above 0");
  }
  s->pan_limit = number("VIRTUAL_FB_PAN_LIMIT", 0);

  const char *refresh = getenv("VIRTUAL_FB_REFRESH");
  if (refresh && *refresh) {
    char *end;
    s->refresh = strtod(refresh, &end);
    // Unlike the speed, 0 is allowed, and it is also what the memset leaves when the variable is
    // unset.
    if (*end || !(s->refresh >= 0 && s->refresh <= 1e6))
      bad_setting("VIRTUAL_FB_REFRESH", refresh,
                  "a refresh rate in hertz (0 for none)");
  }
  const char *vsync = getenv("VIRTUAL_FB_VSYNC");
  // The default follows the refresh rate, so the rate must be read first.
  s->vsync = s->refresh > 0 ? VSYNC_BLANK : VSYNC_UNKNOWN;
  if (vsync && *vsync) {
    // Without a refresh rate "blank" matches no branch and ends in bad_setting, whose text then
    // says what it needs.
    if (!strcmp(vsync, "blank") && s->refresh > 0)
      s->vsync = VSYNC_BLANK;
    else if (!strcmp(vsync, "at-once"))
      s->vsync = VSYNC_AT_ONCE;
    else if (!strcmp(vsync, "enotty"))
      s->vsync = VSYNC_UNKNOWN;
    else if (!strcmp(vsync, "timeout"))
      s->vsync = VSYNC_TIMEOUT;
    else
      bad_setting("VIRTUAL_FB_VSYNC", vsync,
                  s->refresh > 0 ? "blank, at-once, enotty or timeout"
                                 : "at-once, enotty or timeout (blank needs "
                                   "VIRTUAL_FB_REFRESH)");
  }

  // The paths stay NULL when unset; only device_path has a default.
  s->log_path = path("VIRTUAL_FB_LOG");
  s->png_dir = path("VIRTUAL_FB_PNG_DIR");
  s->memory_path = path("VIRTUAL_FB_MEMORY");
  s->terminal_path = path("VIRTUAL_FB_TERMINAL");
  s->fill = number("VIRTUAL_FB_FILL", 0);
}

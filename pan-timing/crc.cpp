// SPDX-License-Identifier: MIT
// The frame CRCs read (see crc.h), and what they show of the pans (see
// scan_out_figures_of in verdict.h).
//
// Each frame is placed in time by its counter and the refresh period, not by
// when it happened to be read: the period is the time between the first
// and the last frame read over the frames between them, and each frame's
// time is the earliest that any reading allows (frame f at most at t_j +
// (f - f_j) * period for every frame j read at t_j), so that a reading
// delayed by a busy machine or a burst of records moves no frame. That time
// is when the frame's CRC could first be read: a little after the frame
// begins where the driver computes the CRC as the frame starts (vkms), a
// frame later where it gives the CRC once the frame has been sent out.
// crc_read_share allows for the first; the second reads one frame more.
//
// Where the tool had DRM's vblank count at each pan's call, the frame
// counters place the pans without any time: a pan shows at the earliest in
// the frame after the count at its call, and its latency is the frames
// between, however late the driver gives a frame's CRC (vkms computes it in
// a worker after composing the frame, which takes frames on a slow
// machine, a delay no reading time can tell from latency).

#include "crc.h"

#include <algorithm>
#include <cerrno>
#include <cmath> // HUGE_VAL
#include <cstring>

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// "0x" and 1 to 8 hexadecimal digits at text[at], up to a space or the end,
// added to value (0).
bool parse_hex(const char *text, size_t length, size_t &at, uint32_t &value) {
  if (at + 2 > length || text[at] != '0' || text[at + 1] != 'x')
    return false;
  at += 2;
  int digits = 0;
  for (; at < length && text[at] != ' '; at++) {
    const int digit = hex_digit(text[at]);
    if (digit < 0 || ++digits > 8)
      return false;
    value = value << 4 | uint32_t(digit);
  }
  return digits > 0;
}

// The latest run of settled_frames alike frames read after from_ms and
// before to_ms: the picture the display held then.
bool picture_between(const crc_capture &c, double from_ms, double to_ms,
                     crc_frame &picture) {
  int end = c.count;
  while (end > 0 && c.frames[end - 1].read_ms >= to_ms)
    end--;
  for (int last = end - 1; last - settled_frames + 1 >= 0; last--) {
    const int first = last - settled_frames + 1;
    if (c.frames[first].read_ms <= from_ms)
      return false;
    bool alike = true;
    for (int i = first + 1; i <= last; i++)
      alike = alike && same_picture(c.frames[i], c.frames[first]);
    if (alike) {
      picture = c.frames[last];
      return true;
    }
  }
  return false;
}

// Whether frame i shows a picture held for two frames in a row somewhere in
// the capture (a blinking cursor's other picture): no frame in passing.
bool held_anywhere(const crc_capture &c, const crc_frame &f) {
  for (int i = 1; i < c.count; i++)
    if (c.frames[i].frame == c.frames[i - 1].frame + 1 &&
        same_picture(c.frames[i], c.frames[i - 1]) &&
        same_picture(c.frames[i], f))
      return true;
  return false;
}

// The period of the frames and the time of frame 0, from the frames read:
// first the period from the first and the last, then from the frames read
// soonest after their time in the first and the last third (a reading
// delayed at either end moves the first estimate), and the earliest time
// that every reading allows.
bool frame_times(const crc_capture &c, double &period, double &start) {
  const crc_frame &first = c.frames[0], &last = c.frames[c.count - 1];
  if (last.frame <= first.frame || last.read_ms <= first.read_ms)
    return false;
  period = (last.read_ms - first.read_ms) / double(last.frame - first.frame);
  const auto delay = [&](int i) {
    return c.frames[i].read_ms - double(c.frames[i].frame) * period;
  };
  int early = 0, late = c.count - 1;
  for (int i = 0; i < c.count; i++) {
    if (i < c.count / 3 && delay(i) < delay(early))
      early = i;
    if (i >= c.count - c.count / 3 && delay(i) < delay(late))
      late = i;
  }
  const crc_frame &a = c.frames[early], &b = c.frames[late];
  if (b.frame > a.frame && b.read_ms > a.read_ms)
    period = (b.read_ms - a.read_ms) / double(b.frame - a.frame);
  start = HUGE_VAL;
  for (int i = 0; i < c.count; i++)
    start = std::min(start, delay(i));
  return true;
}

// x frames (0 or more) rounded up, at least 1 (without libm's ceil, which
// 32-bit ARM calls).
int frames_up(double x) {
  const int whole = int(x);
  return std::max(1, whole < x ? whole + 1 : whole);
}

// A pan made, to the picture of offsets[0], offsets[1] or the offset found.
struct pan_made {
  double call_ms;
  uint32_t vblank; // the vblank count at the call, where counted
  int picture;
  bool shown;
  int latency;
};

} // namespace

bool same_picture(const crc_frame &a, const crc_frame &b) {
  return a.values == b.values &&
         std::equal(a.crc, a.crc + a.values, b.crc, b.crc + b.values);
}

crc_line parse_crc_line(const char *text, size_t length, crc_frame &out) {
  out = {};
  size_t at = 0;
  uint32_t counter = 0;
  crc_line kind = crc_line::counted;
  if (length >= 10 && memcmp(text, "XXXXXXXXXX", 10) == 0) {
    kind = crc_line::uncounted;
    at = 10;
  } else if (!parse_hex(text, length, at, counter)) {
    return crc_line::malformed;
  }
  out.frame = counter;
  while (at < length) {
    if (text[at] != ' ' || out.values == crc_values_max)
      return crc_line::malformed;
    at++;
    if (!parse_hex(text, length, at, out.crc[out.values]))
      return crc_line::malformed;
    out.values++;
  }
  return out.values > 0 ? kind : crc_line::malformed;
}

void feed_crc(crc_capture &c, const char *bytes, size_t length,
              double read_ms) {
  for (size_t i = 0; i < length; i++) {
    const char b = bytes[i];
    if (b == '\0')
      continue;
    if (b != '\n') {
      if (c.pending_length < sizeof c.pending)
        c.pending[c.pending_length] = b;
      if (c.pending_length <= sizeof c.pending)
        c.pending_length++;
      continue;
    }
    const unsigned n = c.pending_length;
    c.pending_length = 0;
    if (n == 0)
      continue;
    crc_frame f;
    const crc_line kind = n > sizeof c.pending
                              ? crc_line::malformed
                              : parse_crc_line(c.pending, n, f);
    if (kind == crc_line::malformed) {
      c.malformed++;
      continue;
    }
    const crc_frame *last = c.count > 0 ? &c.frames[c.count - 1] : nullptr;
    const uint32_t counter = uint32_t(f.frame);
    if (kind == crc_line::counted && last && c.counted) {
      const int32_t ahead = int32_t(counter - c.last_counter);
      if (ahead <= 0) {
        c.malformed++;
        continue;
      }
      f.frame = last->frame + ahead;
    } else if (last) {
      f.frame = last->frame + 1;
    }
    if (c.count == crc_frames_max) {
      c.full = true;
      continue;
    }
    c.counted = kind == crc_line::counted;
    c.uncounted += c.counted ? 0 : 1;
    c.last_counter = counter;
    f.read_ms = read_ms;
    c.frames[c.count++] = f;
  }
}

int active_crtc(const char *state) {
  int index = -1;
  bool in_crtc = false;
  for (const char *line = state; *line != '\0';) {
    const char *end = strchr(line, '\n');
    const size_t n = end ? size_t(end - line) : strlen(line);
    if (strncmp(line, "crtc[", 5) == 0) {
      index++;
      in_crtc = true;
    } else if (n > 0 && line[0] != '\t' && line[0] != ' ') {
      in_crtc = false;
    } else if (in_crtc) {
      size_t at = 0;
      while (at < n && (line[at] == '\t' || line[at] == ' '))
        at++;
      if (n - at == 8 && strncmp(line + at, "active=1", 8) == 0)
        return index;
    }
    line += n + (end ? 1 : 0);
  }
  return 0;
}

bool buffer_pictures(const scan_out &s, crc_frame pictures[3]) {
  const crc_capture &c = s.capture;
  return picture_between(c, -HUGE_VAL, s.hold_ms[0], pictures[2]) &&
         picture_between(c, s.hold_ms[0], s.hold_ms[1], pictures[0]) &&
         picture_between(c, s.hold_ms[1], s.first_pan_ms, pictures[1]);
}

scan_out_state crc_search_state(const crc_search &s) {
  if (!s.card)
    return scan_out_state::not_drm;
  const int error = s.dri_error != 0 ? s.dri_error : s.crc_error;
  if (error == EACCES || error == EPERM)
    return scan_out_state::not_root;
  if (s.dri_error != 0 && !s.debugfs)
    return scan_out_state::not_mounted;
  return error != 0 ? scan_out_state::no_source : scan_out_state::seen;
}

hold hold_of(const crc_capture &c, double since_ms) {
  int first = c.count;
  while (first > 0 && c.frames[first - 1].read_ms > since_ms)
    first--;
  hold h = {c.count - first, c.count - first >= settled_frames};
  for (int i = c.count - settled_frames + 1; h.settled && i < c.count; i++)
    h.settled = same_picture(c.frames[i], c.frames[i - 1]);
  return h;
}

scan_out_figures scan_out_figures_of(const measurement &m) {
  scan_out_figures s = {};
  const scan_out &so = m.scan;
  const crc_capture &c = so.capture;
  s.pans = m.pans.count + m.paused_pans.count;
  if (so.state != scan_out_state::seen || !buffer_pictures(so, s.pictures))
    return s;
  // Two buffers alike (the tool does not paint them) tell no pan apart.
  s.alike = same_picture(s.pictures[0], s.pictures[1]);
  if (s.alike && m.plan.buffers >= 2)
    return s;
  double period, start; // frame f comes at start + f * period
  if (!frame_times(c, period, start))
    return s;

  // By the vblank counts where the tool had them, every frame has its
  // counter and each timed pan's count lies among the frames read (the
  // capture runs from before the first to well after the last: a count
  // outside is no counter of these frames), else by the frames' times.
  bool by_count = so.vblanks && c.uncounted == 0;
  const uint32_t first = uint32_t(c.frames[0].frame),
                 last = uint32_t(c.frames[c.count - 1].frame);
  pan_made made[2 * pan_count + 1];
  int n = 0;
  const series *timed[2] = {&m.pans, &m.paused_pans};
  for (int t = 0; t < 2; t++)
    for (int i = 0; i < timed[t]->count; i++) {
      const uint32_t vblank = so.pan_vblanks[t][i];
      by_count = by_count && int32_t(vblank - first) >= 0 &&
                 int32_t(last - vblank) >= 0;
      made[n++] = {timed[t]->starts[i], vblank, i % 2, false, 0};
    }
  // The pan back is one only where it changes the picture asked for: else
  // the last timed pan's frame would be taken for its.
  if (so.restore_ms >= 0 &&
      !(n > 0 && same_picture(s.pictures[2], s.pictures[made[n - 1].picture])))
    made[n++] = {so.restore_ms, so.restore_vblank, 2, false, 0};

  // Each change of the picture to a buffer's shows the latest pan to that
  // buffer made long enough before the frame's CRC was read. A frame torn
  // between two of one picture is no change.
  const crc_frame *shown = &s.pictures[1];
  for (int i = 0; i < c.count; i++) {
    const crc_frame &f = c.frames[i];
    if (f.read_ms < so.first_pan_ms)
      continue;
    s.frames++;
    int picture = -1;
    for (int p = 2; p >= 0; p--)
      if (same_picture(f, s.pictures[p]))
        picture = p;
    if (picture < 0) {
      // Torn, or another picture held (a blinking cursor's), which shows
      // no pan of its own: a change from it to a buffer's does.
      if (held_anywhere(c, f))
        shown = &f;
      else
        s.torn++;
      continue;
    }
    if (same_picture(f, *shown))
      continue;
    shown = &s.pictures[picture];
    const double at = start + double(f.frame) * period;
    for (int k = n - 1; k >= 0; k--) {
      // The frames from the call to f: by the counts, those after the one
      // counted at the call (compared modulo 2^32, the count's width).
      const int32_t after = int32_t(uint32_t(f.frame) - made[k].vblank);
      if ((by_count ? after <= 0
                    : made[k].call_ms > at - crc_read_share * period) ||
          !same_picture(s.pictures[made[k].picture], f))
        continue;
      if (!made[k].shown) {
        made[k].shown = true;
        made[k].latency =
            by_count
                ? after
                : frames_up((at - made[k].call_ms) / period - crc_read_share);
      }
      break;
    }
  }

  int latencies[2 * pan_count];
  for (int k = 0; k < s.pans; k++)
    if (made[k].shown)
      latencies[s.shown++] = made[k].latency;
  std::sort(latencies, latencies + s.shown);
  if (s.shown > 0) {
    s.median_latency =
        s.shown % 2
            ? latencies[s.shown / 2]
            : (latencies[s.shown / 2 - 1] + latencies[s.shown / 2]) / 2.0;
    s.longest_latency = latencies[s.shown - 1];
  }
  s.period_ms = period;
  s.judged = true;
  return s;
}

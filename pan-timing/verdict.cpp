// SPDX-License-Identifier: MIT
// fb_pan_timing's judgement (see verdict.h).
//
// Where the wait for vsync waits, it is the witness: pans that return as
// often as it does wait for the same blanks, however a loaded machine
// delays the pans after a pause. Else the pauses tell: a pan that waits for
// the blank returns at the same blank after a pause, so it takes that much
// less time; a pan that works takes as long. A pan that waits for the work
// of the one before it takes less after a pause too; there the wait for
// vsync, returning at once, shows that the driver has no vertical-blank
// interrupt to wait for.

#include "verdict.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Turns the timings and frame CRCs of a run into one verdict and the words for it. Before the run,
// plan_pans picks the two offsets to alternate between; between the two series of pans,
// pause_before_pans derives the second one's pause from the first. Afterwards judge reduces the
// series to medians through figures_of, picks an outcome from them, and lets the CRC figures
// override it. word_verdict and word_scan_out decide nothing: they only phrase what they are
// given, through a text_buffer over the caller's array. Nothing is kept between calls.
pan_plan plan_pans(uint32_t yres, uint32_t yres_virtual, uint32_t yoffset) {
  pan_plan plan = {yres > 0 ? yres_virtual / yres : 0, {yoffset, yoffset}};
  if (plan.buffers >= 2) {
    // The first pan has to leave the buffer on display. With yres 1080, an offset of 1080 gives
    // {0, 1080}; 0, or an offset between buffers such as 300, gives {1080, 0}.
    plan.offsets[0] = yoffset == yres ? 0 : yres;
    plan.offsets[1] = plan.offsets[0] == 0 ? yres : 0;
  }
  return plan;
}

// Sorts a copy, so the caller's series keeps its order. The copy holds pan_count values, so count
// must not exceed that; zero or a negative count gives all zeros.
summary summarise(const double *values, int count) {
  if (count <= 0)
    return {0, 0, 0, 0};
  double sorted[pan_count] = {};
  std::copy(values, values + count, sorted);
  std::sort(sorted, sorted + count);
  // An even count has no middle value, so the two around the middle are averaged: 1, 2, 4, 9 gives
  // (2 + 4) / 2 = 3.
  const double median = count % 2
                            ? sorted[count / 2]
                            : (sorted[count / 2 - 1] + sorted[count / 2]) / 2;
  return {count, median, sorted[0], sorted[count - 1]};
}

namespace {

// The durations of a series and the intervals between its returns.
void summarise_series(const series &s, summary &durations, summary &intervals) {
  durations = summarise(s.durations, s.count);
  // There is one interval fewer than there are calls. An empty series passes -1 here, which
  // summarise answers with zeros.
  intervals = summarise(s.intervals, s.count - 1);
}

long hertz(double period_ms) {
  // Adding 0.5 before the cut to long rounds to the nearest: 16.7 ms gives 59.9, so 60 Hz. A
  // period of 0, from a series too short to have an interval, gives 0 instead of a division by
  // zero.
  return period_ms > 0 ? long(1000 / period_ms + 0.5) : 0;
}

// What the wait for vsync did: it is known only where every wait returned.
wait_outcome wait_of(const measurement &m, const figures &f) {
  // ENOTTY counts as unknown only when the very first wait met it; after a wait that returned, the
  // same errno is a failure. The median of an incomplete series is not consulted.
  if (m.waits.count < wait_count)
    return m.waits.error == ENOTTY && m.waits.count == 0 ? wait_outcome::unknown
                                                         : wait_outcome::fails;
  return f.waits.median < waiting_ms ? wait_outcome::at_once
                                     : wait_outcome::waits;
}

// Why DRM refuses a pan or a wait with EBUSY.
const char held[] = "another program (a compositor) holds the display";

// Appends to a text of a fixed size, cutting what does not fit.
struct text_buffer {
  char *text;
  size_t size;
  // Characters written, without the closing NUL; append keeps it at most size - 1.
  size_t used;
};

[[gnu::format(printf, 2, 3)]] void append(text_buffer &b, const char *format,
                                          ...) {
  // Also covers a size of 0, for which the size - 1 below would wrap round to a huge value.
  if (b.used + 1 >= b.size)
    return;
  va_list arguments;
  va_start(arguments, format);
  const int n = vsnprintf(b.text + b.used, b.size - b.used, format, arguments);
  va_end(arguments);
  // vsnprintf returns the length the whole text would have had, not what it wrote. With size 10,
  // used 4 and n 20, used becomes 9 rather than 24, and later appends stop at the check above. A
  // negative n leaves used as it was.
  if (n > 0)
    b.used = std::min(b.size - 1, b.used + size_t(n));
}

// "EINVAL (Invalid argument)"
void append_error(text_buffer &b, int error) {
  append(b, "%s (%s)", errno_name(error), strerror(error));
}

// Writes the second half of a sentence begun by the caller. Only the outcomes at_once and works
// use it, and judge gives works only where the wait did not wait, so the last case's "which the
// pans do not wait for" is met with at_once alone.
void append_wait(text_buffer &b, const verdict &v) {
  switch (v.wait) {
  case wait_outcome::unknown:
    append(b, "the driver does not know the wait for vsync (ENOTTY)");
    break;
  case wait_outcome::fails:
    append(b, "the wait for vsync fails with ");
    append_error(b, v.error);
    if (v.error == EBUSY)
      append(b, ": %s", held);
    break;
  case wait_outcome::at_once:
    append(b, "the wait for vsync returns at once");
    break;
  case wait_outcome::waits:
    append(b,
           "the wait for vsync waits for a vertical blank every %.1f ms "
           "(%ld Hz), which the pans do not wait for",
           v.wait_period_ms, hertz(v.wait_period_ms));
    break;
  }
}

// "each pan shows after a median of 1 frames (longest 2) over 40 of 40
// pans"
void append_latency(text_buffer &b, const scan_out_figures &s) {
  append(b,
         "each pan shows after a median of %g frames (longest %d) over %d of "
         "%d pans",
         s.median_latency, s.longest_latency, s.shown, s.pans);
}

// Ends in a comma and a space, so that the clause after it follows directly.
const char by_crcs[] = "by the display's frame CRCs, ";

// Where there are two buffers to flip between.
void append_tearing(text_buffer &b, const verdict &v) {
  if (!v.one_buffer)
    append(b, "; a frame can show parts of two buffers (tearing)");
}

} // namespace

figures figures_of(const measurement &m) {
  figures f;
  summarise_series(m.pans, f.pans, f.pan_intervals);
  summarise_series(m.waits, f.waits, f.wait_intervals);
  // Every other pan was paused: the first, the third, ...
  double paused[pan_count / 2 + 1], unpaused[pan_count / 2];
  int n_paused = 0, n_unpaused = 0;
  // Splits by index parity, so the series must begin with a paused pan. A series of 5 gives 3
  // paused and 2 unpaused; an empty one gives two summaries of zeros.
  for (int i = 0; i < m.paused_pans.count; i++) {
    if (i % 2 == 0)
      paused[n_paused++] = m.paused_pans.durations[i];
    else
      unpaused[n_unpaused++] = m.paused_pans.durations[i];
  }
  f.paused_pans = summarise(paused, n_paused);
  f.unpaused_pans = summarise(unpaused, n_unpaused);
  return f;
}

// Needs the first series complete, and the counts of the other series already set (0 while they
// have not run), because figures_of summarises those too.
unsigned pause_before_pans(const measurement &m) {
  const double pan = figures_of(m).pans.median;
  if (m.pans.count < pan_count || pan < waiting_ms || pan >= timeout_ms)
    return 0;
  // Milliseconds to microseconds, halved: a median of 16.6 ms gives 8300. A pan that waits for the
  // blank then has about half its time left to wait, well under paused_share, while a pan that
  // works still takes all of it.
  return unsigned(pan * 1e3 / 2);
}

verdict judge(const measurement &m) {
  const figures f = figures_of(m);
  // Zeroes every field, so the early return for a refused pan leaves the timings and CRC figures
  // at 0.
  verdict v = {};
  // A failed pan back counts only if the display may have moved. The outcome is still worked out
  // and worded; only the exit status changes.
  v.status = m.panned && m.restore_error != 0 ? not_timed : measured;
  v.one_buffer = m.plan.buffers < 2;
  if (m.pans.count < pan_count || m.paused_pans.error != 0) {
    // The first series is looked at first; the paused one is blamed only when the first is
    // complete.
    const series &refused = m.pans.count < pan_count ? m.pans : m.paused_pans;
    v.kind = outcome::cannot_pan;
    v.error = refused.error;
    v.xoffset = m.xoffset;
    // The number of pans that returned is the index of the one refused: after 3 successes the
    // fourth went to offsets[1].
    v.yoffset = m.plan.offsets[refused.count % 2];
    // The kernel asks for a step for a pan to any row but 0: ywrapstep for
    // one that wraps, else ypanstep.
    v.ywrap = m.ywrap;
    v.no_ypanstep = v.yoffset > 0 && (m.ywrap ? m.ywrapstep : m.ypanstep) == 0;
    v.status = not_timed;
    return v;
  }
  v.pan_ms = f.pans.median;
  v.pan_period_ms = f.pan_intervals.median;
  v.wait_ms = f.waits.median;
  v.wait_period_ms = f.wait_intervals.median;
  v.paused_ms = f.paused_pans.median;
  v.unpaused_ms = f.unpaused_pans.median;
  v.pause_ms = m.pause_us / 1e3;
  v.wait = wait_of(m, f);
  if (v.wait == wait_outcome::fails || v.wait == wait_outcome::unknown)
    v.error = m.waits.error;

  // The medians decide, so a few slow calls among quick ones do not make a timeout. Waits that
  // never returned have a median of 0 and do not count as timed out.
  v.pans_timed_out = v.pan_ms >= timeout_ms;
  v.waits_timed_out = v.wait_ms >= timeout_ms;
  // The order matters: a timeout would otherwise pass for waiting, and quick pans have no period
  // worth comparing. Where the wait waits every 16.7 ms, pans between about 12.5 and 20.9 ms apart
  // are synced, and pans 33.3 ms apart wait for something else. Without that witness the pauses
  // decide: for 16 ms unpaused the limit is 12 ms, so 15 ms after a pause is work. At 8 ms it is
  // own_work if the wait returned at once, and synced if the wait failed or is unknown.
  if (v.pans_timed_out || v.waits_timed_out)
    v.kind = outcome::timed_out;
  else if (v.pan_ms < waiting_ms)
    v.kind = outcome::at_once;
  else if (v.wait == wait_outcome::waits)
    v.kind = v.pan_period_ms < v.wait_period_ms * (1 - period_tolerance) ||
                     v.pan_period_ms > v.wait_period_ms * (1 + period_tolerance)
                 ? outcome::something_else
                 : outcome::synced;
  else if (v.paused_ms > v.unpaused_ms * paused_share)
    v.kind = outcome::works;
  else if (v.wait == wait_outcome::at_once)
    v.kind = outcome::own_work;
  else
    v.kind = outcome::synced;

  // Where the display's frame CRCs were seen, they tell what the display
  // showed, whatever the calls' times said: the timing stands only where no
  // pan could be timed or the pans and waits timed out.
  v.crc = scan_out_figures_of(m);
  // With one buffer both offsets are the same, so no frame could tell one pan from the next, and
  // the timing verdict stands.
  if (v.crc.judged && !v.one_buffer && v.kind != outcome::timed_out) {
    // One torn frame outweighs everything else. The share shown comes before the latency, since a
    // median over a few pans says little: of 40 pans at least 20 must show. Then a median of 2
    // frames is synced and 2.5 is late.
    if (v.crc.torn > 0)
      v.kind = outcome::crc_tears;
    else if (v.crc.shown < v.crc.pans * shown_share)
      v.kind = outcome::crc_unseen;
    else if (v.crc.median_latency > synced_latency_frames)
      v.kind = outcome::crc_late;
    else
      v.kind = outcome::crc_synced;
  }
  return v;
}

void word_verdict(const verdict &v, char *text, size_t size) {
  text_buffer b = {text, size, 0};
  if (size > 0)
    text[0] = '\0';
  // There is no default, so an outcome without a case here leaves the text empty.
  switch (v.kind) {
  case outcome::cannot_pan:
    append(b,
           "cannot pan: the driver refused FBIOPAN_DISPLAY to offset %u,%u "
           "with ",
           v.xoffset, v.yoffset);
    append_error(b, v.error);
    if (v.no_ypanstep)
      append(b, v.ywrap ? ": it reports no vertical wrap step (ywrapstep 0)"
                        : ": it reports no vertical pan step (ypanstep 0)");
    else if (v.error == EBUSY)
      append(b, ": %s", held);
    append(b, "; its pans cannot be timed");
    break;
  case outcome::timed_out:
    append(b, "timed out: ");
    // Builds one sentence from either part or both; judge gives this outcome only when at least
    // one flag is set, so the sentence has a subject.
    if (v.pans_timed_out)
      append(b, "each pan waits %.0f ms", v.pan_ms);
    if (v.pans_timed_out && v.waits_timed_out)
      append(b, ", and each wait for vsync %.0f ms", v.wait_ms);
    else if (v.waits_timed_out)
      append(b, "each wait for vsync waits %.0f ms", v.wait_ms);
    append(b, ", the kernel's timeout: the vertical-blank interrupt does not "
              "arrive; look for \"vblank wait timed out\" in dmesg");
    break;
  case outcome::at_once:
    append(b, "not synced: a pan returns at once (%.2f ms), and ", v.pan_ms);
    append_wait(b, v);
    append_tearing(b, v);
    break;
  case outcome::works:
    // Quotes the unpaused median, not pan_ms, because those are the two figures judge compared.
    append(b,
           "not synced: a pan takes %.2f ms, and %.2f ms after a pause of "
           "%.2f ms: it works rather than wait for the vertical blank (a copy "
           "of the buffer, say), and ",
           v.unpaused_ms, v.paused_ms, v.pause_ms);
    append_wait(b, v);
    append_tearing(b, v);
    break;
  case outcome::own_work:
    append(b,
           "not synced: a pan takes %.2f ms, one every %.1f ms, but the wait "
           "for vsync returns at once: the driver has no vertical-blank "
           "interrupt, and its pans wait for its own work (a copy of the "
           "buffer, say)",
           v.pan_ms, v.pan_period_ms);
    append_tearing(b, v);
    break;
  case outcome::something_else:
    append(b,
           "not synced: a pan takes %.2f ms, one every %.1f ms, but the "
           "vertical blank comes every %.1f ms (%ld Hz): the pans wait for "
           "something else",
           v.pan_ms, v.pan_period_ms, v.wait_period_ms,
           hertz(v.wait_period_ms));
    append_tearing(b, v);
    break;
  case outcome::synced:
    // The period is the pans' own, because this outcome is also reached where the wait for vsync
    // failed or is unknown and so has none to quote.
    append(b,
           "synced: each pan waits for the vertical blank, every %.1f ms "
           "(%ld Hz); a frame shows one whole buffer",
           v.pan_period_ms, hertz(v.pan_period_ms));
    break;
  case outcome::crc_synced:
    append(b, "synced: %s", by_crcs);
    append_latency(b, v.crc);
    append(b, ", and none of %d frames shows parts of two buffers",
           v.crc.frames);
    break;
  case outcome::crc_late:
    append(b, "late: %snone of %d frames shows parts of two buffers, but ",
           by_crcs, v.crc.frames);
    append_latency(b, v.crc);
    append(b, ": more than %d frames after it is made", synced_latency_frames);
    break;
  case outcome::crc_tears:
    append(b,
           "tears: %s%d of %d frames show neither buffer whole (torn or "
           "mixed); ",
           by_crcs, v.crc.torn, v.crc.frames);
    // With no pan shown there is no latency to take a median of.
    if (v.crc.shown > 0)
      append_latency(b, v.crc);
    else
      append(b, "no frame shows a pan's buffer");
    break;
  case outcome::crc_unseen:
    append(b, "not shown: %s", by_crcs);
    if (v.crc.shown == 0)
      append(b, "none of the %d pans", v.crc.pans);
    else
      append(b, "only %d of the %d pans", v.crc.shown, v.crc.pans);
    // judge fills pan_ms before the CRCs override the outcome, so it can be quoted here.
    append(b,
           " showed its buffer in the %d frames after them: the display does "
           "not follow the pans, or each is undone by the next before a "
           "frame shows it (a pan takes %.2f ms)",
           v.crc.frames, v.pan_ms);
    break;
  }
}

void word_scan_out(const scan_out &s, char *text, size_t size) {
  text_buffer b = {text, size, 0};
  if (size > 0)
    text[0] = '\0';
  // This switch writes the prefix, or the whole text for seen; the second adds the reason. A state
  // that no case here names is worded as "not seen: ".
  switch (s.state) {
  case scan_out_state::seen:
    if (s.crtc >= 0)
      append(b, "CRCs of crtc-%d in /sys/kernel/debug/dri/%d", s.crtc, s.card);
    else
      append(b, "CRCs in %s", s.folder);
    return;
  case scan_out_state::unsettled:
  case scan_out_state::not_held:
  case scan_out_state::stopped:
  case scan_out_state::ended:
    append(b, "stopped: ");
    break;
  default:
    append(b, "not seen: ");
    break;
  }
  switch (s.state) {
  case scan_out_state::not_looked:
    append(b, "not looked for (--no-crc)");
    break;
  case scan_out_state::not_drm:
    append(b, "not a DRM device (no %s/card*)", s.folder);
    break;
  case scan_out_state::not_mounted:
    append(b,
           "debugfs not mounted on %s (mount -t debugfs none "
           "/sys/kernel/debug)",
           s.folder);
    break;
  case scan_out_state::not_root:
    append(b, "not root: %s is root's to read", s.folder);
    break;
  case scan_out_state::no_source:
    append(b, "the driver has no CRC source (no %s)", s.folder);
    break;
  case scan_out_state::refused:
    append(b, "%s/control could not be set to \"auto\": ", s.folder);
    append_error(b, s.error);
    break;
  case scan_out_state::not_opened:
    append(b, "%s/data could not be opened: ", s.folder);
    append_error(b, s.error);
    break;
  case scan_out_state::no_frame:
    // Whole seconds by integer division: 1000 ms prints as 1, and a limit below 1000 would print
    // as 0.
    append(b, "no frame within %d s from %s", crc_silence_ms / 1000, s.folder);
    break;
  case scan_out_state::unsettled:
    append(b, "a buffer held for %d frames showed no one picture in %s",
           hold_frames_max, s.folder);
    break;
  case scan_out_state::not_held:
    append(b, "a pan to hold a buffer for its CRC was refused with ");
    append_error(b, s.error);
    break;
  case scan_out_state::stopped:
    append(b, "no frame within %d s from %s", crc_silence_ms / 1000, s.folder);
    break;
  case scan_out_state::ended:
    // An error of 0 means the file came to its end; anything else is the errno of a failed read.
    if (s.error != 0) {
      append(b, "%s/data could not be read: ", s.folder);
      append_error(b, s.error);
    } else {
      append(b, "%s/data ended", s.folder);
    }
    break;
  // Not reached, as seen has returned from the first switch.
  case scan_out_state::seen:
    break;
  }
}

// Returns string literals, so the caller must not free them. An errno outside the list gives "an
// error", and append_error still adds its strerror text.
const char *errno_name(int error) {
  switch (error) {
  case EPERM:
    return "EPERM";
  case ENOENT:
    return "ENOENT";
  case EINTR:
    return "EINTR";
  case EIO:
    return "EIO";
  case ENXIO:
    return "ENXIO";
  // On Linux EWOULDBLOCK is the same number, as ENOTSUP is for EOPNOTSUPP below; a case for either
  // would be a duplicate and not compile.
  case EAGAIN:
    return "EAGAIN";
  case ENOMEM:
    return "ENOMEM";
  case EACCES:
    return "EACCES";
  case EFAULT:
    return "EFAULT";
  case EBUSY:
    return "EBUSY";
  case ENODEV:
    return "ENODEV";
  case ENOTDIR:
    return "ENOTDIR";
  case ENAMETOOLONG:
    return "ENAMETOOLONG";
  case EISDIR:
    return "EISDIR";
  case EINVAL:
    return "EINVAL";
  case ENOTTY:
    return "ENOTTY";
  case ENOSYS:
    return "ENOSYS";
  case EOPNOTSUPP:
    return "EOPNOTSUPP";
  case ETIMEDOUT:
    return "ETIMEDOUT";
  default:
    return "an error";
  }
}

// The text must end in a NUL. One of at most limit characters is kept whole, with a rest of 0.
text_cut cut_text(const char *text, size_t limit) {
  // A character starts at each byte that does not continue one.
  const auto starts = [](char c) { return (c & 0xc0) != 0x80; };
  text_cut cut = {0, 0};
  size_t kept = 0;
  // Stops on the first byte of the character after the last one kept, so that one's continuation
  // bytes are all included. "aéb" with limit 2 stops at "b": 3 bytes kept, 1 character left out.
  for (; text[cut.bytes] != '\0'; cut.bytes++)
    if (starts(text[cut.bytes]) && kept++ == limit)
      break;
  // Starts at the byte the loop stopped on, so the first character cut is counted too.
  for (size_t i = cut.bytes; text[i] != '\0'; i++)
    cut.rest += starts(text[i]);
  return cut;
}

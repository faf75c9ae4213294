// SPDX-License-Identifier: MIT
#include "faults.h"

#include "log.h"

#include <errno.h>
#include <unistd.h>

// Decides from the settings and two pan counters which device calls fail and when the process
// ends. faults_start must run first: it keeps the pointer, not a copy, so the settings have to
// stay alive.
static const struct settings *settings;
static uint32_t pan_requests, pans_accepted;

void faults_start(const struct settings *s) { settings = s; }

int faults_open(void) { return settings->open_error; }

bool faults_not_framebuffer(void) { return settings->not_framebuffer; }

int faults_query(unsigned long request) {
  if (request == FBIOGET_FSCREENINFO)
    return settings->fscreeninfo_error;
  if (request == FBIOGET_VSCREENINFO)
    return settings->vscreeninfo_error;
  return 0;
}

// An error set for mmap itself wins over the ENODEV of a device that is no framebuffer.
int faults_mmap(void) {
  if (settings->mmap_error)
    return settings->mmap_error;
  return settings->not_framebuffer ? ENODEV : 0;
}

void faults_count_pan(void) { pan_requests++; }

// Expects faults_count_pan to have counted this request already: with pan_failure 3, only the
// third request fails. 0 turns the fault off.
int faults_pan(void) {
  return settings->pan_failure && pan_requests == settings->pan_failure
             ? settings->pan_error
             : 0;
}

int faults_held(void) { return settings->held ? EBUSY : 0; }

void faults_count_accepted_pan(void) { pans_accepted++; }

uint32_t faults_pans_accepted(void) { return pans_accepted; }

void faults_check_pan_limit(void) {
  if (!settings->pan_limit || pans_accepted < settings->pan_limit)
    return;
  log_line("event=pan_limit pans=%u status=%d", pans_accepted,
           VIRTUAL_FB_EXIT_PAN_LIMIT);
  // _exit runs no atexit handlers and flushes no stdio buffers.
  _exit(VIRTUAL_FB_EXIT_PAN_LIMIT);
}

// SPDX-License-Identifier: MIT
// The faults the settings inject: which device call fails, with which errno
// (0: it does not), and the pan limit, which ends the process.
#pragma once

#include "settings.h"

void faults_start(const struct settings *s);
int faults_open(void);
// A device that is no framebuffer: every request fails with ENOTTY, and
// mapping with ENODEV.
bool faults_not_framebuffer(void);
// FBIOGET_FSCREENINFO or FBIOGET_VSCREENINFO: the query's own fault.
int faults_query(unsigned long request);
int faults_mmap(void);
// Counts a pan request; the one that fails, once the kernel's checks have
// let it through.
void faults_count_pan(void);
int faults_pan(void);
// A display that another program holds, as DRM's fbdev emulation refuses
// pans and waits for vsync while another client is DRM master: EBUSY.
int faults_held(void);
// Counts an accepted pan; how many there have been.
void faults_count_accepted_pan(void);
uint32_t faults_pans_accepted(void);
// After VIRTUAL_FB_PAN_LIMIT accepted pans, logs the limit and ends the
// process (status 3): at the next pan asked for, or the next pause.
void faults_check_pan_limit(void);

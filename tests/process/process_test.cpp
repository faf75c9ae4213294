// SPDX-License-Identifier: MIT
// The real executable, run as a process against the stand-in framebuffer
// device (tools/virtual-fb): the calls it makes, what the display shows, how
// it fails, and how it stops.
#include "check_report.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using Settings = std::map<std::string, std::string>;

constexpr int pan_limit_status = 3;   // the stand-in's, at VIRTUAL_FB_PAN_LIMIT
constexpr uint32_t fill = 0x5a5a5a5a; // what untouched memory holds
// The stand-in's largest device memory, as its refusal words it.
#if UINTPTR_MAX > UINT32_MAX
#define MAX_MEMORY_TEXT "the 4 GiB that smem_len can hold"
#else
#define MAX_MEMORY_TEXT "the 2 GiB a 32-bit process can map"
#endif

// One line of the stand-in's log: its key=value fields.
using LogLine = std::map<std::string, std::string>;

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string report(const std::string &text, int occurrence = 1) {
  return "fb_multiple_buffering_example: " + check_report(text, occurrence) +
         "\n";
}

// What one run left behind.
struct Outcome {
  int status = 0;     // as from waitpid
  std::string errors; // standard error, without the emulator's own lines
  std::vector<LogLine> log;
  std::vector<uint32_t> memory; // the device memory, empty if never made
  std::string folder;

  bool aborted() const {
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
  }
  // The log lines of one call ("open", "ioctl", ...) or request.
  std::vector<LogLine> calls(const std::string &call,
                             const std::string &request = "") const {
    std::vector<LogLine> found;
    for (const LogLine &line : log)
      if (line.count("call") && line.at("call") == call &&
          (request.empty() || line.at("request") == request))
        found.push_back(line);
    return found;
  }
  std::vector<LogLine> pans() const {
    return calls("ioctl", "FBIOPAN_DISPLAY");
  }
  // The device calls in order, as "open", "FBIOGET_FSCREENINFO", "mmap",
  // "FBIOPAN_DISPLAY", "usleep" ...
  std::vector<std::string> sequence() const {
    std::vector<std::string> names;
    for (const LogLine &line : log)
      if (line.count("call"))
        names.push_back(line.count("request") ? line.at("request")
                                              : line.at("call"));
    return names;
  }
  size_t words_not_fill() const {
    size_t n = 0;
    for (uint32_t word : memory)
      n += word != fill;
    return n;
  }
};

std::vector<LogLine> parse_log(const std::string &text) {
  std::vector<LogLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    LogLine fields;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      const size_t equals = word.find('=');
      fields[word.substr(0, equals)] =
          equals == std::string::npos ? "" : word.substr(equals + 1);
    }
    lines.push_back(fields);
  }
  return lines;
}

// At most the last max_bytes of a file, after a line that says how much
// came before: a runaway program may write gigabytes.
std::string read_tail(const std::string &path, size_t max_bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in)
    return "";
  const auto size = static_cast<size_t>(in.tellg());
  if (size <= max_bytes)
    return read_file(path);
  std::string tail(max_bytes, '\0');
  in.seekg(static_cast<std::streamoff>(size - max_bytes));
  in.read(tail.data(), static_cast<std::streamsize>(max_bytes));
  return "[" + std::to_string(size - max_bytes) + " bytes before]\n" + tail;
}

std::string without_emulator_lines(const std::string &text) {
  std::istringstream in(text);
  std::string line, kept;
  while (std::getline(in, line))
    if (line.rfind("qemu: ", 0) != 0)
      kept += line + "\n";
  return kept;
}

class Process {
public:
  // Starts command (PROGRAM by default) under the stand-in, with the
  // settings given on top of a fake clock and a log, memory file and PNG
  // folder of its own.
  explicit Process(const Settings &settings,
                   std::vector<std::string> command = {PROGRAM}) {
    char folder[] = "/tmp/process-test-XXXXXX";
    if (!mkdtemp(folder))
      throw std::runtime_error("mkdtemp");
    run_.folder = folder;
    Settings all = {{"VIRTUAL_FB_CLOCK", "fake"},
                    {"VIRTUAL_FB_LOG", run_.folder + "/log"},
                    {"VIRTUAL_FB_MEMORY", run_.folder + "/memory"},
                    {"VIRTUAL_FB_FILL", std::to_string(fill)}};
    for (const auto &[name, value] : settings) {
      all[name] = value;
      const size_t at = value.find("@folder@");
      if (at != std::string::npos)
        all[name].replace(at, 8, run_.folder);
    }
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
    for (const auto &[name, value] : all)
      if (!value.empty())
        environment.push_back(name + "=" + value);
    command.insert(command.begin(), LAUNCHER);

    pid_ = fork();
    if (pid_ == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      const int errors = open((run_.folder + "/stderr").c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(errors, 2);
      std::vector<char *> argv, envp;
      for (std::string &word : command)
        argv.push_back(word.data());
      argv.push_back(nullptr);
      for (std::string &entry : environment)
        envp.push_back(entry.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }

  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!run_.folder.empty())
      std::system(("rm -rf " + run_.folder).c_str());
  }

  pid_t pid() const { return pid_; }
  std::string log_text() const { return read_file(run_.folder + "/log"); }

  // Waits for the end, or kills the process after 60 seconds.
  const Outcome &finish() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "still running after 60 s; killed";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
    run_.status = status;
    run_.errors =
        without_emulator_lines(read_tail(run_.folder + "/stderr", 65536));
    run_.log = parse_log(read_tail(run_.folder + "/log", 64 << 20));
    const std::string memory = read_file(run_.folder + "/memory");
    run_.memory.resize(memory.size() / 4);
    if (!memory.empty())
      std::memcpy(run_.memory.data(), memory.data(), memory.size());
    return run_;
  }

private:
  pid_t pid_ = -1;
  Outcome run_;
};

// The settings of base, with those of extra on top.
Settings with(Settings base, const Settings &extra) {
  for (const auto &[name, value] : extra)
    base[name] = value;
  return base;
}

// A small device that pans: 64 x 32 pixels, three screens tall.
Settings small_device(const Settings &extra = {}) {
  return with({{"VIRTUAL_FB_XRES", "64"},
               {"VIRTUAL_FB_YRES", "32"},
               {"VIRTUAL_FB_YRES_VIRTUAL", "96"}},
              extra);
}

// A build of the program and the probe for one of the C library's ABIs, and
// the entry points through which it reaches the stand-in. A 32-bit machine
// has two: 32-bit time and file offsets, and 64-bit ones (open becomes
// open64, and so on), each built whatever the compiler's default; a 64-bit
// machine has one, the program as built.
struct Build {
  const char *name;
  const char *program;
  const char *probe;
  const char *open;            // what open() calls: open or open64
  const char *openat;          // openat or openat64
  const char *ioctl;           // ioctl or __ioctl_time64
  const char *mmap;            // mmap or mmap64
  const char *nanosleep;       // nanosleep or __nanosleep64
  const char *clock_nanosleep; // or __clock_nanosleep_time64
  const char *fcntl;           // fcntl or __fcntl_time64
  const char *fcntl64;         // fcntl64 or __fcntl_time64
};
void PrintTo(const Build &b, std::ostream *out) { *out << b.name; }

const Build builds[] = {
#ifdef PROGRAM_TIME64
    {"time32", PROGRAM_TIME32, PROBE_TIME32, "open", "openat", "ioctl", "mmap",
     "nanosleep", "clock_nanosleep", "fcntl", "fcntl64"},
    {"time64", PROGRAM_TIME64, PROBE_TIME64, "open64", "openat64",
     "__ioctl_time64", "mmap64", "__nanosleep64", "__clock_nanosleep_time64",
     "__fcntl_time64", "__fcntl_time64"},
#else
    {"native", PROGRAM, PROBE, "open", "openat", "ioctl", "mmap", "nanosleep",
     "clock_nanosleep", "fcntl", "fcntl64"},
#endif
};

// The last lines of text, at most lines of them, and how many came before.
std::string last_lines(const std::string &text, size_t lines) {
  size_t at = text.size(), kept = 0;
  if (at > 0 && text[at - 1] == '\n')
    at--;
  while (at > 0 && kept < lines)
    if (text[--at] == '\n')
      kept++;
  if (kept < lines)
    return text;
  const auto before = std::count(text.begin(), text.begin() + long(at), '\n');
  return "[" + std::to_string(before + 1) + " lines before]" + text.substr(at);
}

// How a run ended, for a failure's message: the status, and the last lines
// of standard error and of the log.
std::string describe(const Outcome &run) {
  std::string log;
  for (const LogLine &line : run.log) {
    for (const auto &[key, value] : line)
      log += key + "=" + value + " ";
    log += "\n";
  }
  return "status " + std::to_string(run.status) + ", stderr:\n" +
         last_lines(run.errors, 20) + "log:\n" + last_lines(log, 40);
}

class CallSequence : public testing::TestWithParam<Build> {};

TEST_P(CallSequence, OpensQueriesMapsThenPansAndPausesInTurn) {
  // A window that starts 8 columns in, on rows wider than the screen: the
  // pans must pass that on unchanged.
  const Build &build = GetParam();
  Process process(small_device({{"VIRTUAL_FB_XRES_VIRTUAL", "72"},
                                {"VIRTUAL_FB_XOFFSET", "8"},
                                {"VIRTUAL_FB_PAN_LIMIT", "7"}}),
                  {build.program});
  const Outcome &run = process.finish();
  ASSERT_TRUE(WIFEXITED(run.status) &&
              WEXITSTATUS(run.status) == pan_limit_status)
      << describe(run);

  std::vector<std::string> expected = {"open", "FBIOGET_FSCREENINFO",
                                       "FBIOGET_VSCREENINFO", "mmap"};
  for (int i = 0; i < 7; i++) {
    expected.push_back("FBIOPAN_DISPLAY");
    expected.push_back("usleep");
  }
  EXPECT_EQ(run.sequence(), expected) << describe(run);

  // Each call through the entry point of this build's ABI. With
  // _FORTIFY_SOURCE, clang's builds of glibc 2.40 and later call the checking
  // open, __open_2 or __open64_2, where gcc's keep open or open64.
  const std::string fortified_open = std::string("__") + build.open + "_2";
  for (const LogLine &line : run.log)
    if (line.count("entry")) {
      const std::string &call = line.at("call");
      const std::string &entry = line.at("entry");
      if (call == "open")
        EXPECT_TRUE(entry == build.open || entry == fortified_open)
            << describe(run);
      else
        EXPECT_EQ(entry, call == "ioctl" ? build.ioctl : build.mmap)
            << describe(run);
    }

  const LogLine open = run.calls("open").at(0);
  EXPECT_EQ(open.at("path"), "/dev/fb0");
  EXPECT_EQ(open.at("flags"), "O_RDWR");
  const LogLine map = run.calls("mmap").at(0);
  EXPECT_EQ(map.at("address"), "0x0");
  EXPECT_EQ(map.at("length"), std::to_string(96 * 72 * 4));
  EXPECT_EQ(map.at("prot"), "PROT_READ|PROT_WRITE");
  EXPECT_EQ(map.at("flags"), "MAP_SHARED");
  EXPECT_EQ(map.at("fd"), open.at("result"));
  EXPECT_EQ(map.at("offset"), "0");

  const std::vector<LogLine> pans = run.pans();
  ASSERT_EQ(pans.size(), 7u);
  for (size_t i = 0; i < pans.size(); i++) {
    SCOPED_TRACE("pan " + std::to_string(i + 1));
    EXPECT_EQ(pans[i].at("fd"), open.at("result"));
    EXPECT_EQ(pans[i].at("yoffset"), std::to_string(32 * (i % 3)));
    EXPECT_EQ(pans[i].at("xoffset"), "8");
    // Against the device's own record: nothing else may differ.
    EXPECT_EQ(pans[i].at("changed"), i == 0 ? "-" : "yoffset");
    // The window, 8 columns in, is one colour: the whole row was painted.
    const char *shown[] = {"#ff0000", "#00ff00", "#0000ff"};
    EXPECT_EQ(pans[i].at("shows"), shown[i % 3]);
    EXPECT_EQ(pans[i].at("result"), "0");
  }
  for (const LogLine &pause : run.calls("usleep"))
    EXPECT_EQ(pause.at("usec"), "3000000");
}

INSTANTIATE_TEST_SUITE_P(Abis, CallSequence, testing::ValuesIn(builds),
                         [](const auto &test) { return test.param.name; });

TEST(Arguments, AreIgnoredAndTheScreenPaintedAsWithout) {
  // The program has no options: --help paints and pans /dev/fb0, the
  // diagnosis's --device names no other device, and nothing is printed.
  Process process(small_device({{"VIRTUAL_FB_PAN_LIMIT", "3"}}),
                  {PROGRAM, "--help", "--device", "/dev/fb1"});
  const Outcome &run = process.finish();
  ASSERT_TRUE(WIFEXITED(run.status) &&
              WEXITSTATUS(run.status) == pan_limit_status)
      << describe(run);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.calls("open").at(0).at("path"), "/dev/fb0");
  std::vector<std::string> shown;
  for (const LogLine &pan : run.pans())
    shown.push_back(pan.at("shows"));
  EXPECT_EQ(shown, (std::vector<std::string>{"#ff0000", "#00ff00", "#0000ff"}))
      << describe(run);
}

// The picture a PNG holds, as 3 bytes a pixel.
struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

Picture read_png(const std::string &path) {
  Picture picture;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << path << ": " << image.message;
    return picture;
  }
  image.format = PNG_FORMAT_RGB;
  picture.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr))
    ADD_FAILURE() << path << ": " << image.message;
  picture.width = image.width;
  picture.height = image.height;
  return picture;
}

// How many pixels of the picture are not the colour given.
size_t pixels_not(const Picture &picture, const uint8_t (&rgb)[3]) {
  size_t n = 0;
  for (size_t k = 0; k + 2 < picture.rgb.size(); k += 3)
    n += std::memcmp(&picture.rgb[k], rgb, 3) != 0;
  return n;
}

// Checks that the PNG at path is width x height pixels, all of colour rgb.
void expect_png(const std::string &path, uint32_t width, uint32_t height,
                const uint8_t (&rgb)[3]) {
  const Picture picture = read_png(path);
  EXPECT_EQ(picture.width, width);
  EXPECT_EQ(picture.height, height);
  EXPECT_EQ(pixels_not(picture, rgb), 0u) << path;
}

// A pixel layout, as the stand-in's settings that give it.
struct Layout {
  const char *name;
  Settings settings;
};
void PrintTo(const Layout &c, std::ostream *out) { *out << c.name; }

class Display : public testing::TestWithParam<Layout> {};

TEST_P(Display, ShowsEachBufferWholeInItsColourAtEveryPan) {
  // 20 x 8 pixels, four and a half screens: four buffers and half a screen
  // left over, which must keep what it held.
  Process process(with({{"VIRTUAL_FB_XRES", "20"},
                        {"VIRTUAL_FB_YRES", "8"},
                        {"VIRTUAL_FB_YRES_VIRTUAL", "36"},
                        {"VIRTUAL_FB_PAN_LIMIT", "5"},
                        {"VIRTUAL_FB_PNG_DIR", "@folder@/png"}},
                       GetParam().settings));
  const Outcome &run = process.finish();
  ASSERT_TRUE(WIFEXITED(run.status) &&
              WEXITSTATUS(run.status) == pan_limit_status)
      << describe(run);

  const uint8_t colours[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  const char *names[] = {"#ff0000", "#00ff00", "#0000ff"};
  const std::vector<LogLine> pans = run.pans();
  ASSERT_EQ(pans.size(), 5u);
  for (size_t i = 0; i < pans.size(); i++) {
    SCOPED_TRACE("pan " + std::to_string(i + 1));
    const size_t buffer = i % 4;
    EXPECT_EQ(pans[i].at("yoffset"), std::to_string(8 * buffer));
    EXPECT_EQ(pans[i].at("shows"), names[buffer % 3]);
    expect_png(run.folder + "/png/" + pans[i].at("png"), 20, 8,
               colours[buffer % 3]);
  }

  // Rows 32 to 35 hold no whole buffer: they must keep what they held.
  const size_t line_length =
      std::stoul(run.calls("mmap").at(0).at("length")) / 36;
  std::vector<uint8_t> bytes(run.memory.size() * 4);
  std::memcpy(bytes.data(), run.memory.data(), bytes.size());
  ASSERT_GE(bytes.size(), 36 * line_length);
  for (size_t at = 32 * line_length; at < 36 * line_length; at++)
    ASSERT_EQ(bytes[at], uint8_t(fill)) << "byte " << at << " was written";
}

INSTANTIATE_TEST_SUITE_P(
    PixelLayouts, Display,
    testing::Values(
        Layout{"xrgb8888", {}},
        Layout{"xbgr8888",
               {{"VIRTUAL_FB_RED", "0/8"}, {"VIRTUAL_FB_BLUE", "16/8"}}},
        // Bit-fields given with their msb_right as well.
        Layout{"xbgr8888_offset_length_msb_right",
               {{"VIRTUAL_FB_RED", "0/8/0"}, {"VIRTUAL_FB_BLUE", "16/8/0"}}},
        Layout{"argb8888_transparency_left_clear",
               {{"VIRTUAL_FB_TRANSP", "24/8"}}},
        Layout{"xrgb2101010",
               {{"VIRTUAL_FB_RED", "20/10"},
                {"VIRTUAL_FB_GREEN", "10/10"},
                {"VIRTUAL_FB_BLUE", "0/10"}}},
        Layout{"rgb565", {{"VIRTUAL_FB_BITS_PER_PIXEL", "16"}}},
        Layout{"bgr565",
               {{"VIRTUAL_FB_BITS_PER_PIXEL", "16"},
                {"VIRTUAL_FB_RED", "0/5"},
                {"VIRTUAL_FB_BLUE", "11/5"}}},
        Layout{"rgb555",
               {{"VIRTUAL_FB_BITS_PER_PIXEL", "16"},
                {"VIRTUAL_FB_RED", "10/5"},
                {"VIRTUAL_FB_GREEN", "5/5"}}},
        Layout{"rgb888", {{"VIRTUAL_FB_BITS_PER_PIXEL", "24"}}},
        // Rows padded to 64 bytes, as many display controllers want them.
        Layout{"xrgb8888_rows_of_128_bytes",
               {{"VIRTUAL_FB_LINE_LENGTH", "128"}}},
        Layout{"rgb565_rows_of_64_bytes",
               {{"VIRTUAL_FB_BITS_PER_PIXEL", "16"},
                {"VIRTUAL_FB_LINE_LENGTH", "64"}}},
        // Rows that do not start on a word boundary.
        Layout{"rgb888_rows_of_62_bytes",
               {{"VIRTUAL_FB_BITS_PER_PIXEL", "24"},
                {"VIRTUAL_FB_LINE_LENGTH", "62"}}}),
    [](const auto &test) { return test.param.name; });

// A virtual area wider than the screen, as a device gives it, and how many
// buffers its rows hold.
struct WideArea {
  const char *name;
  Settings settings;
  size_t buffers;
};
void PrintTo(const WideArea &c, std::ostream *out) { *out << c.name; }

class WideAreas : public testing::TestWithParam<WideArea> {};

TEST_P(WideAreas, FlipBetweenTheScreensInTheirRows) {
  // Columns past the screen add no buffer: the pans go down a screen at a
  // time and come back to the top after the last whole one.
  const WideArea &c = GetParam();
  Process process(with(c.settings, {{"VIRTUAL_FB_PAN_LIMIT", "4"}}));
  const Outcome &run = process.finish();
  ASSERT_TRUE(WIFEXITED(run.status) &&
              WEXITSTATUS(run.status) == pan_limit_status)
      << describe(run);
  EXPECT_EQ(run.errors, "");

  const unsigned long yres = std::stoul(c.settings.at("VIRTUAL_FB_YRES"));
  const char *names[] = {"#ff0000", "#00ff00", "#0000ff"};
  const std::vector<LogLine> pans = run.pans();
  ASSERT_EQ(pans.size(), 4u) << describe(run);
  for (size_t i = 0; i < pans.size(); i++) {
    SCOPED_TRACE("pan " + std::to_string(i + 1));
    const size_t buffer = i % c.buffers;
    EXPECT_EQ(pans[i].at("yoffset"), std::to_string(yres * buffer));
    EXPECT_EQ(pans[i].at("result"), "0");
    EXPECT_EQ(pans[i].at("shows"), names[buffer % 3]);
  }
}

// The field's devices: a set-top box's 1280 x 720 in 1920 x 2160, and a
// virtual machine's 800 x 600 in 2048 x 2048, whose last 248 rows are no
// buffer; each at 32 and at 16 bits.
Settings set_top_box(const char *bits) {
  return {{"VIRTUAL_FB_XRES", "1280"},
          {"VIRTUAL_FB_YRES", "720"},
          {"VIRTUAL_FB_XRES_VIRTUAL", "1920"},
          {"VIRTUAL_FB_YRES_VIRTUAL", "2160"},
          {"VIRTUAL_FB_BITS_PER_PIXEL", bits}};
}
Settings virtual_machine(const char *bits) {
  return {{"VIRTUAL_FB_XRES", "800"},
          {"VIRTUAL_FB_YRES", "600"},
          {"VIRTUAL_FB_XRES_VIRTUAL", "2048"},
          {"VIRTUAL_FB_YRES_VIRTUAL", "2048"},
          {"VIRTUAL_FB_BITS_PER_PIXEL", bits}};
}

INSTANTIATE_TEST_SUITE_P(
    Devices, WideAreas,
    testing::Values(
        WideArea{"set_top_box_32_bits", set_top_box("32"), 3},
        WideArea{"set_top_box_16_bits", set_top_box("16"), 3},
        WideArea{"virtual_machine_32_bits", virtual_machine("32"), 3},
        WideArea{"virtual_machine_16_bits", virtual_machine("16"), 3},
        // The window starts at the right edge: each row was painted across
        // the whole width.
        WideArea{"set_top_box_panned_to_the_right",
                 with(set_top_box("32"), {{"VIRTUAL_FB_XOFFSET", "640"}}), 3},
        // Twice as wide as the screen and as tall: one buffer, red at every
        // pan.
        WideArea{"one_screen_tall",
                 small_device({{"VIRTUAL_FB_XRES_VIRTUAL", "128"},
                               {"VIRTUAL_FB_YRES_VIRTUAL", "32"}}),
                 1}),
    [](const auto &test) { return test.param.name; });

struct EarlyFailure {
  const char *name;
  Settings settings;
  const char *condition;
  int occurrence;        // of the condition in the source
  const char *last_call; // the device call that the check follows
};
void PrintTo(const EarlyFailure &c, std::ostream *out) { *out << c.name; }

class EarlyFailures : public testing::TestWithParam<EarlyFailure> {};

TEST_P(EarlyFailures, ReportTheCheckAndAbortBeforePainting) {
  const EarlyFailure &c = GetParam();
  Process process(small_device(c.settings));
  const Outcome &run = process.finish();
  EXPECT_TRUE(run.aborted()) << describe(run);
  EXPECT_EQ(run.errors, report(c.condition, c.occurrence));
  const std::vector<std::string> sequence = run.sequence();
  ASSERT_FALSE(sequence.empty());
  EXPECT_EQ(sequence.back(), c.last_call) << describe(run);
  EXPECT_TRUE(run.pans().empty());
  EXPECT_EQ(run.words_not_fill(), 0u) << "pixels were painted";
}

INSTANTIATE_TEST_SUITE_P(
    Devices, EarlyFailures,
    testing::Values(EarlyFailure{"missing_node",
                                 {{"VIRTUAL_FB_FAIL_OPEN", "ENOENT"}},
                                 "fb_fd >= 0",
                                 1,
                                 "open"},
                    EarlyFailure{"no_permission",
                                 {{"VIRTUAL_FB_FAIL_OPEN", "EACCES"}},
                                 "fb_fd >= 0",
                                 1,
                                 "open"},
                    EarlyFailure{"not_a_framebuffer",
                                 {{"VIRTUAL_FB_NOT_FRAMEBUFFER", "1"}},
                                 "ret >= 0",
                                 1,
                                 "FBIOGET_FSCREENINFO"},
                    EarlyFailure{"fixed_query_fails",
                                 {{"VIRTUAL_FB_FAIL_FSCREENINFO", "EIO"}},
                                 "ret >= 0",
                                 1,
                                 "FBIOGET_FSCREENINFO"},
                    EarlyFailure{"variable_query_fails",
                                 {{"VIRTUAL_FB_FAIL_VSCREENINFO", "EIO"}},
                                 "ret >= 0",
                                 2,
                                 "FBIOGET_VSCREENINFO"},
                    EarlyFailure{"mapping_refused",
                                 {{"VIRTUAL_FB_FAIL_MMAP", "ENOMEM"}},
                                 "frame_buffer != ((void *) -1)",
                                 1,
                                 "mmap"},
                    EarlyFailure{"mapping_past_the_memory",
                                 {{"VIRTUAL_FB_SMEM_LEN", "4096"}},
                                 "frame_buffer != ((void *) -1)",
                                 1,
                                 "mmap"},
                    EarlyFailure{"zero_width",
                                 {{"VIRTUAL_FB_XRES", "0"},
                                  {"VIRTUAL_FB_LINE_LENGTH", "256"}},
                                 "var_info.xres > 0 && var_info.yres > 0",
                                 1,
                                 "mmap"},
                    EarlyFailure{"zero_height",
                                 {{"VIRTUAL_FB_YRES", "0"}},
                                 "var_info.xres > 0 && var_info.yres > 0",
                                 1,
                                 "mmap"},
                    EarlyFailure{"screen_past_a_signed_count",
                                 {{"VIRTUAL_FB_XRES", "65536"},
                                  {"VIRTUAL_FB_YRES", "32768"},
                                  {"VIRTUAL_FB_YRES_VIRTUAL", "32768"},
                                  {"VIRTUAL_FB_LINE_LENGTH", "4"}},
                                 "screen_pixels <= INT32_MAX",
                                 1,
                                 "mmap"},
                    EarlyFailure{"virtual_area_narrower_than_the_screen",
                                 {{"VIRTUAL_FB_XRES_VIRTUAL", "48"}},
                                 "var_info.xres_virtual >= var_info.xres",
                                 1,
                                 "mmap"},
                    EarlyFailure{"virtual_area_shorter_than_the_screen",
                                 {{"VIRTUAL_FB_YRES_VIRTUAL", "16"}},
                                 "num_buffers > 0",
                                 1,
                                 "mmap"},
                    // Wide enough for eight screens, not tall enough for
                    // one.
                    EarlyFailure{"wide_and_short",
                                 {{"VIRTUAL_FB_XRES_VIRTUAL", "1024"},
                                  {"VIRTUAL_FB_YRES_VIRTUAL", "16"}},
                                 "num_buffers > 0",
                                 1,
                                 "mmap"},
                    EarlyFailure{"palette_pixels",
                                 {{"VIRTUAL_FB_BITS_PER_PIXEL", "8"}},
                                 "bits_per_pixel == 16 || bits_per_pixel == "
                                 "24 || bits_per_pixel == 32",
                                 1,
                                 "mmap"},
                    EarlyFailure{"rows_shorter_than_the_screen",
                                 {{"VIRTUAL_FB_LINE_LENGTH", "128"}},
                                 "row_bytes <= fix_info.line_length",
                                 1,
                                 "mmap"},
                    // 65 rows of 64 MiB wrap to a mapping of one row; the
                    // 64 rows of the buffers would reach far past it.
                    EarlyFailure{"mapping_length_wraps",
                                 {{"VIRTUAL_FB_XRES", "4"},
                                  {"VIRTUAL_FB_YRES", "2"},
                                  {"VIRTUAL_FB_YRES_VIRTUAL", "65"},
                                  {"VIRTUAL_FB_LINE_LENGTH", "67108864"},
                                  {"VIRTUAL_FB_SMEM_LEN", "67108864"}},
                                 "painted_bytes <= mapped_bytes",
                                 1,
                                 "mmap"}),
    [](const auto &test) { return test.param.name; });

struct PanFailure {
  const char *name;
  Settings settings;
  size_t accepted; // pans shown before the refused one
  const char *error;
};
void PrintTo(const PanFailure &c, std::ostream *out) { *out << c.name; }

class PanFailures : public testing::TestWithParam<PanFailure> {};

TEST_P(PanFailures, ReportThePanCheckAfterPainting) {
  const PanFailure &c = GetParam();
  Process process(small_device(c.settings));
  const Outcome &run = process.finish();
  EXPECT_TRUE(run.aborted()) << describe(run);
  EXPECT_EQ(run.errors, report("ret >= 0", 3));

  const std::vector<LogLine> pans = run.pans();
  ASSERT_EQ(pans.size(), c.accepted + 1) << describe(run);
  for (size_t i = 0; i < c.accepted; i++)
    EXPECT_EQ(pans[i].at("result"), "0");
  EXPECT_EQ(pans.back().at("result"), "-1");
  EXPECT_EQ(pans.back().at("errno"), c.error);
  EXPECT_EQ(run.calls("usleep").size(), c.accepted) << describe(run);
  EXPECT_EQ(run.sequence().back(), "FBIOPAN_DISPLAY");
  EXPECT_EQ(run.memory.at(0), 0x00ff0000u) << "buffer 0 painted red";
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, PanFailures,
    testing::Values(
        PanFailure{"cannot_pan", {{"VIRTUAL_FB_CAN_PAN", "0"}}, 0, "EINVAL"},
        PanFailure{"no_vertical_pan_step",
                   {{"VIRTUAL_FB_YPANSTEP", "0"}},
                   1,
                   "EINVAL"},
        PanFailure{"pan_step_not_dividing_the_offset",
                   {{"VIRTUAL_FB_YPANSTEP", "5"}},
                   1,
                   "EINVAL"},
        // As DRM's fbdev emulation while a compositor is DRM master.
        PanFailure{"display_held_by_another_program",
                   {{"VIRTUAL_FB_HELD", "1"}},
                   0,
                   "EBUSY"},
        PanFailure{"driver_fault_at_the_fourth_pan",
                   {{"VIRTUAL_FB_FAIL_PAN", "4"},
                    {"VIRTUAL_FB_FAIL_PAN_ERRNO", "EIO"}},
                   3,
                   "EIO"}),
    [](const auto &test) { return test.param.name; });

TEST(Interrupt, DuringThePauseEndsTheProcessAtOnce) {
  Process process(small_device({{"VIRTUAL_FB_CLOCK", "real"}}));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (process.log_text().find("call=usleep") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no pause";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto sent = std::chrono::steady_clock::now();
  kill(process.pid(), SIGINT);
  const Outcome &run = process.finish();
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGINT)
      << describe(run);
  // Well before the three-second pause would have ended.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(run.pans().size(), 1u);
  EXPECT_EQ(run.errors, "");
}

// The stand-in itself, driven by a probe that calls it directly.

std::vector<std::string> probe(const char *what, const char *path = PROBE) {
  return {path, what};
}

class EntryPoints : public testing::TestWithParam<Build> {};

TEST_P(EntryPoints, AnswerEveryOpenVariantAndPassTheRestThrough) {
  const Build &build = GetParam();
  Process process({}, probe("entry-points", build.probe));
  const Outcome &run = process.finish();
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << describe(run);
  std::vector<std::string> entries;
  for (const LogLine &open : run.calls("open"))
    entries.push_back(open.at("entry"));
  // open(), open64(), openat(), openat64(), the four fortified ones by
  // name, and open() again.
  const std::vector<std::string> expected = {
      build.open,   "open64",     build.openat,   "openat64", "__open_2",
      "__open64_2", "__openat_2", "__openat64_2", build.open};
  EXPECT_EQ(entries, expected);
  for (const LogLine &ioctl : run.calls("ioctl"))
    EXPECT_EQ(ioctl.at("entry"), build.ioctl);
  for (const LogLine &map : run.calls("mmap"))
    EXPECT_EQ(map.at("entry"), build.mmap);
  // Only the device's calls are logged: not /dev/null's.
  EXPECT_EQ(run.calls("ioctl").size(), 10u) << describe(run);
  EXPECT_EQ(run.calls("close").size(), 9u);
}

INSTANTIATE_TEST_SUITE_P(Abis, EntryPoints, testing::ValuesIn(builds),
                         [](const auto &test) { return test.param.name; });

TEST(StandIn, AWritePastTheMappingDiesBySegmentationFault) {
  // AddressSanitizer would catch the fault and exit instead.
  Process process(Settings{{"ASAN_OPTIONS", "handle_segv=0"}},
                  probe("write-past-mapping"));
  const Outcome &run = process.finish();
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV)
      << describe(run);
  EXPECT_NE(run.errors.find("last word written"), std::string::npos);
  EXPECT_EQ(run.errors.find("unharmed"), std::string::npos);
}

struct Clock {
  const char *name;
  Settings settings;
  double speed; // how many times faster the stand-in's pauses are; 0: none
};
void PrintTo(const Clock &c, std::ostream *out) { *out << c.name; }

class Clocks : public testing::TestWithParam<std::tuple<Build, Clock>> {};

TEST_P(Clocks, ShortenOrSkipThePausesAndTheLogsClockAddsThemUp) {
  // The probe pauses 1 s with nanosleep, 2 s with clock_nanosleep, then
  // until 4 s from then, and opens and closes the device.
  const auto &[build, clock] = GetParam();
  Process process(clock.settings, probe("pauses", build.probe));
  const Outcome &run = process.finish();
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << describe(run);
  ASSERT_EQ(run.log.size(), 6u) << describe(run);
  const std::string calls[] = {build.nanosleep, build.clock_nanosleep,
                               build.clock_nanosleep, "open", "close"};
  const double asked[] = {1, 2, 4}, started[] = {0, 1, 3, 7, 7};
  for (size_t i = 0; i < 5; i++) {
    SCOPED_TRACE(describe(run));
    const LogLine &line = run.log[i + 1];
    EXPECT_EQ(line.at("call"), calls[i]);
    // The log's clock: the pauses before this line, shortened on the real
    // clock, in full and alone on the fake one.
    const double t = std::stod(line.at("t"));
    if (clock.speed > 0) {
      EXPECT_GE(t, started[i] / clock.speed - 0.01);
      EXPECT_LT(t, started[i] / clock.speed + 1);
    } else {
      EXPECT_EQ(t, started[i]);
    }
    if (i < 3) {
      const double waited = std::stod(line.at("pause_us")) / 1e6;
      const double wanted = clock.speed > 0 ? asked[i] / clock.speed : 0;
      // The pause to a time is what is left of it when it starts.
      EXPECT_LE(waited, wanted);
      EXPECT_GT(waited, wanted * 0.99 - 0.001);
    }
  }
  EXPECT_EQ(run.log[2].at("flags"), "0");
  EXPECT_EQ(run.log[3].at("flags"), "TIMER_ABSTIME");
  EXPECT_EQ(run.log[3].at("clock"), "CLOCK_MONOTONIC");
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, Clocks,
    testing::Combine(
        testing::ValuesIn(builds),
        testing::Values(Clock{"fake", {{"VIRTUAL_FB_CLOCK", "fake"}}, 0},
                        Clock{"real_ten_times_faster",
                              {{"VIRTUAL_FB_CLOCK", "real"},
                               {"VIRTUAL_FB_SPEED", "10"}},
                              10})),
    [](const auto &test) {
      return std::string(std::get<0>(test.param).name) + "_" +
             std::get<1>(test.param).name;
    });

class StandInProbe : public testing::TestWithParam<Build> {};

TEST_P(StandInProbe, PausesEndedBySignalsGiveBackWhatIsLeft) {
  // Each pause is ended by a timer's signal after 0.3 s; the longest a
  // timespec holds, too, must last until then.
  const Build &build = GetParam();
  Process process({{"VIRTUAL_FB_CLOCK", "real"}},
                  probe("interrupted-pauses", build.probe));
  const Outcome &run = process.finish();
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << describe(run);
  std::vector<std::string> calls;
  for (const LogLine &line : run.log)
    if (line.count("pause_us"))
      calls.push_back(line.at("call"));
  const std::vector<std::string> expected = {
      build.nanosleep, build.clock_nanosleep, build.clock_nanosleep,
      build.nanosleep, build.clock_nanosleep};
  EXPECT_EQ(calls, expected) << describe(run);
}

TEST_P(StandInProbe, CopiesOfTheDeviceAreTheDeviceAndClosedOnesAreForgotten) {
  // dup, dup2, dup3 and fcntl's F_DUPFD and F_DUPFD_CLOEXEC give the
  // device; after fclose, close_range, closefrom or a dup2 over it, that
  // number is the next file's. Close-on-exec as asked, and a private
  // writable mapping of a read-only descriptor.
  const Build &build = GetParam();
  Process process({}, probe("descriptors", build.probe));
  const Outcome &run = process.finish();
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << describe(run);
  std::vector<std::string> copies, closes;
  for (const LogLine &line : run.calls("dup"))
    copies.push_back(line.at("entry"));
  for (const LogLine &line : run.calls("close"))
    if (line.at("entry") != "close")
      closes.push_back(line.at("entry"));
  copies.resize(std::min<size_t>(copies.size(), 5));
  const std::vector<std::string> copied = {"dup", "dup2", "dup3", build.fcntl,
                                           build.fcntl64};
  EXPECT_EQ(copies, copied) << describe(run);
  const std::vector<std::string> closed = {"fclose", "close_range", "closefrom",
                                           "dup2"};
  EXPECT_EQ(closes, closed) << describe(run);
}

TEST_P(StandInProbe,
       MappingsAtAFixedAddressAndPartsUnmappedTakeTheirPagesOnly) {
  const Build &build = GetParam();
  Process process({}, probe("mappings", build.probe));
  const Outcome &run = process.finish();
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << describe(run);
  const std::vector<LogLine> maps = run.calls("mmap");
  ASSERT_EQ(maps.size(), 3u) << describe(run);
  EXPECT_EQ(maps[1].at("result"), "mapped");
  EXPECT_EQ(run.calls("munmap").size(), 3u) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Abis, StandInProbe, testing::ValuesIn(builds),
                         [](const auto &test) { return test.param.name; });

TEST(ProcessHarness, ShowsOnlyTheLastLinesOfARunawayProgram) {
  // 20000 lines on standard error and 20000 device calls: a failure's
  // message takes the last of each, and says how many came before.
  Process process({}, probe("flood"));
  const Outcome &run = process.finish();
  EXPECT_LE(run.errors.size(), 65536u + 32);
  const std::string text = describe(run);
  EXPECT_LT(text.size(), 16384u) << text.substr(0, 16384);
  EXPECT_NE(text.find("probe: flood line 20000\n"), std::string::npos);
  EXPECT_NE(text.find("lines before]"), std::string::npos);
  EXPECT_EQ(run.calls("ioctl").size(), 20000u);
}

class Depths : public testing::TestWithParam<Layout> {};

TEST_P(Depths, DecodeWhatIsShownThroughTheDeviceLayout) {
  // The probe paints each screen in the device's own layout, the padding at
  // the end of each row white: the PNGs must show red, green, blue.
  Process process(with({{"VIRTUAL_FB_XRES", "16"},
                        {"VIRTUAL_FB_YRES", "8"},
                        {"VIRTUAL_FB_YRES_VIRTUAL", "24"},
                        {"VIRTUAL_FB_PNG_DIR", "@folder@/png"}},
                       GetParam().settings),
                  probe("paint-and-pan"));
  const Outcome &run = process.finish();
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << describe(run);
  const uint8_t colours[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  const std::vector<LogLine> pans = run.pans();
  ASSERT_EQ(pans.size(), 3u) << describe(run);
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE("pan " + std::to_string(i + 1));
    expect_png(run.folder + "/png/" + pans[i].at("png"), 16, 8, colours[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    PixelSizes, Depths,
    testing::Values(Layout{"rgb565", {{"VIRTUAL_FB_BITS_PER_PIXEL", "16"}}},
                    Layout{"bgr_24_bit_padded_rows",
                           {{"VIRTUAL_FB_BITS_PER_PIXEL", "24"},
                            {"VIRTUAL_FB_RED", "0/8"},
                            {"VIRTUAL_FB_BLUE", "16/8"},
                            {"VIRTUAL_FB_LINE_LENGTH", "52"}}},
                    Layout{"rgb_24_bit",
                           {{"VIRTUAL_FB_BITS_PER_PIXEL", "24"}}}),
    [](const auto &test) { return test.param.name; });

struct Refusal {
  const char *name;
  Settings settings;
  const char *message;
};
void PrintTo(const Refusal &c, std::ostream *out) { *out << c.name; }

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, EndTheProcessWithAStatusOfTheStandInsOwn) {
  Process process(GetParam().settings);
  const Outcome &run = process.finish();
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 2)
      << describe(run);
  EXPECT_EQ(run.errors, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Refusals,
    testing::Values(
        Refusal{"not_a_number",
                {{"VIRTUAL_FB_XRES", "wide"}},
                "virtual-fb: VIRTUAL_FB_XRES=wide: expected an unsigned "
                "32-bit number\n"},
        // 16384 rows of 65536 pixels: a 32-bit product would wrap to 0.
        Refusal{"memory_past_what_smem_len_holds",
                {{"VIRTUAL_FB_XRES", "65536"},
                 {"VIRTUAL_FB_YRES", "16384"},
                 {"VIRTUAL_FB_YRES_VIRTUAL", "16384"}},
                "virtual-fb: VIRTUAL_FB_LINE_LENGTH (262144) x "
                "VIRTUAL_FB_YRES_VIRTUAL (16384) is 4294967296 bytes of "
                "device memory, more than " MAX_MEMORY_TEXT
                "; use smaller sizes, or set VIRTUAL_FB_SMEM_LEN\n"},
        // The fixed record holds a pan step in 16 bits: 65536 would be 0.
        Refusal{"pan_step_past_16_bits",
                {{"VIRTUAL_FB_YPANSTEP", "65536"}},
                "virtual-fb: VIRTUAL_FB_YPANSTEP=65536: expected a number "
                "from 0 to 65535\n"},
        // A blank needs a refresh rate to come at; a speed of 0 would
        // make every pause endless.
        Refusal{"blank_with_no_refresh_rate",
                {{"VIRTUAL_FB_VSYNC", "blank"}},
                "virtual-fb: VIRTUAL_FB_VSYNC=blank: expected at-once, "
                "enotty or timeout (blank needs VIRTUAL_FB_REFRESH)\n"},
        Refusal{"speed_of_0",
                {{"VIRTUAL_FB_SPEED", "0"}},
                "virtual-fb: VIRTUAL_FB_SPEED=0: expected a number above 0\n"},
        Refusal{"bit_field_of_four_parts",
                {{"VIRTUAL_FB_RED", "16/8/0/0"}},
                "virtual-fb: VIRTUAL_FB_RED=16/8/0/0: expected "
                "OFFSET/LENGTH[/MSB_RIGHT]\n"},
        // /sys makes no files, even for root, who may write anywhere else.
        Refusal{"png_folder_that_cannot_be_written",
                {{"VIRTUAL_FB_PNG_DIR", "/sys"}},
                "virtual-fb: cannot write in the PNG folder /sys: Permission "
                "denied\n"},
        Refusal{"log_that_cannot_be_written",
                {{"VIRTUAL_FB_LOG", "/sys/fb.log"}},
                "virtual-fb: cannot write the log /sys/fb.log: Permission "
                "denied\n"}),
    [](const auto &test) { return test.param.name; });

TEST(StandIn, WarnsAboutEveryVariableItDoesNotKnow) {
  Process process(small_device({{"VIRTUAL_FB_PAN_LIMIT", "1"},
                                {"VIRTUAL_FB_YRESS", "16"},
                                {"VIRTUAL_FB_SOMETHING", "1"}}));
  const Outcome &run = process.finish();
  EXPECT_TRUE(WIFEXITED(run.status) &&
              WEXITSTATUS(run.status) == pan_limit_status)
      << describe(run);
  // One line each, in the environment's order.
  const std::string lines[] = {
      "virtual-fb: VIRTUAL_FB_SOMETHING is no setting of the stand-in; "
      "ignored (see tools/virtual-fb/README.md)\n",
      "virtual-fb: VIRTUAL_FB_YRESS is no setting of the stand-in (did you "
      "mean VIRTUAL_FB_YRES?); ignored\n"};
  EXPECT_EQ(run.errors.size(), lines[0].size() + lines[1].size());
  for (const std::string &line : lines)
    EXPECT_NE(run.errors.find(line), std::string::npos) << run.errors;
}

} // namespace

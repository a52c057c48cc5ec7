// Whole page conversion (decode + Lanczos3 + AVIF encode, the "reader" variant: at most
// 1800 px wide, quality 78) of real-sized pages, against Debian's avifenc encoding the
// already-resized pixels with the same codec (aom), speed, quantizers, YUV format (4:4:4,
// 8-bit), CICP (1/13/6, full range), thread count and automatic tiling, in the same run.
//
// Each iteration runs ours and then avifenc, so both see the same machine load. Reported
// per page (medians): ours_s, avifenc_s, ratio (goal ≤ 1.10); and, from one run of each
// in a fresh process, ours_fresh_process_s with ratio_fresh_process (no allocator pages
// left warm by earlier pages, as avifenc never has them) and rss_growth_MiB (peak RSS of
// a conversion over the process before it loaded the source) against rss_budget_MiB =
// source + 64 MiB + avifenc's peak RSS.
//
// The pages are made at start-up with ImageMagick, cjpeg and cwebp (about half a minute).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_smoke.hpp"
#include "native/images/page_images.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ruded::images::ImageVariant;

const std::vector<ImageVariant> kReader{{"reader", 1800, 78}};

struct ChildRun {
  double seconds = 0;
  long max_rss_kib = 0;
};

// Runs a tool to completion with its output discarded. Timed runs start it with
// posix_spawn (vfork: no copy of this process's page tables in the measured time); for
// its peak RSS it is started with fork, because a vfork child's ru_maxrss includes the
// peak of the process it was spawned from.
ChildRun run(const std::vector<std::string>& args, bool measure_rss = false, const char* output = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (measure_rss) {
    pid = fork();
    if (pid == 0) {
      const int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, STDOUT_FILENO);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid = -1;
  }
  if (pid < 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto stop = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  return {std::chrono::duration<double>(stop - start).count(), usage.ru_maxrss};
}

ruded::Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string size_arg(unsigned width, unsigned height) { return std::to_string(width) + "x" + std::to_string(height); }

struct Page {
  std::string label;
  unsigned width;
  unsigned height;
  fs::path source;
  fs::path resized_png;  // the variant's pixels, for avifenc
};

// A comic-like page: flat posterised colour fields with ink outlines and panel borders;
// `alpha` makes the gutters transparent with soft edges.
void draw_page(const fs::path& out, unsigned width, unsigned height, int seed, bool alpha) {
  const unsigned m = width / 50;
  const unsigned mid_y = height / 3;
  const unsigned low_y = height * 2 / 3;
  const std::string panels =
      "rectangle " + std::to_string(m) + "," + std::to_string(m) + " " + std::to_string(width - m) + "," +
      std::to_string(mid_y - m / 2) + " rectangle " + std::to_string(m) + "," + std::to_string(mid_y + m / 2) + " " +
      std::to_string(width / 2 - m / 2) + "," + std::to_string(low_y - m / 2) + " rectangle " +
      std::to_string(width / 2 + m / 2) + "," + std::to_string(mid_y + m / 2) + " " + std::to_string(width - m) + "," +
      std::to_string(low_y - m / 2) + " rectangle " + std::to_string(m) + "," + std::to_string(low_y + m / 2) + " " +
      std::to_string(width - m) + "," + std::to_string(height - m);
  std::vector<std::string> args{"convert",
                                "-seed",
                                std::to_string(seed),
                                "-size",
                                size_arg(width / 4, height / 4),
                                "plasma:fractal",
                                "-resize",
                                size_arg(width, height) + "!",
                                "-posterize",
                                "5",
                                "(",
                                "+clone",
                                "-colorspace",
                                "gray",
                                "-edge",
                                "1",
                                "-threshold",
                                "1%",
                                "-negate",
                                ")",
                                "-compose",
                                "multiply",
                                "-composite",
                                "-fill",
                                "none",
                                "-stroke",
                                "black",
                                "-strokewidth",
                                std::to_string(width / 260),
                                "-draw",
                                panels};
  if (alpha) {
    const std::vector<std::string> mask{
        "(", "-size",    size_arg(width, height), "xc:black",  "-fill", "white", "-draw", panels, "-blur", "0x6",
        ")", "-compose", "copyopacity",           "-composite"};
    args.insert(args.end(), mask.begin(), mask.end());
  }
  args.insert(args.end(), {"-depth", "8", out.string()});
  run(args);
}

std::vector<Page> make_pages(const fs::path& dir) {
  std::vector<Page> pages;
  const unsigned scale = ruded::bench::measured(1U, 8U);
  {
    Page page{"jpeg_3200x5000", 3200 / scale, 5000 / scale, dir / "page.jpg", dir / "page-jpg-resized.png"};
    draw_page(dir / "page.ppm", page.width, page.height, 11, false);
    run({"cjpeg", "-quality", "90", "-outfile", page.source.string(), (dir / "page.ppm").string()});
    pages.push_back(page);
  }
  {
    Page page{"png_alpha_2400x3400", 2400 / scale, 3400 / scale, dir / "page.png", dir / "page-png-resized.png"};
    draw_page(page.source, page.width, page.height, 12, true);
    pages.push_back(page);
  }
  {
    Page page{"webp_1800x2600", 1800 / scale, 2600 / scale, dir / "page.webp", dir / "page-webp-resized.png"};
    draw_page(dir / "page-webp.png", page.width, page.height, 13, false);
    run({"cwebp", "-quiet", "-q", "90", (dir / "page-webp.png").string(), "-o", page.source.string()});
    pages.push_back(page);
  }
  for (auto& page : pages) {
    const auto size = ruded::images::variant_size(page.width, page.height, kReader[0].max_width);
    // ImageMagick's own Lanczos gives the same variant pixels; a light zlib level keeps
    // avifenc's PNG read as small a share of its time as it can be.
    std::vector<std::string> args{"convert", page.source.string(),
                                  "-filter", "Lanczos",
                                  "-resize", size_arg(size.width, size.height) + "!",
                                  "-depth",  "8",
                                  "-define", "png:compression-level=1"};
    if (page.source.extension() != ".png") args.insert(args.end(), {"-alpha", "off"});
    args.push_back(page.resized_png.string());
    run(args);
  }
  return pages;
}

struct Fixtures {
  fs::path dir;
  std::vector<Page> pages;
  Fixtures() {
    char pattern[] = "/tmp/ruded-images-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    pages = make_pages(dir);
  }
  ~Fixtures() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Fixtures& fixtures() {
  static Fixtures instance;
  return instance;
}

std::vector<std::string> avifenc_args(const Page& page) {
  const std::string q = std::to_string(ruded::images::avif_quantizer_for_quality(kReader[0].quality));
  const std::string threads = std::to_string(std::max(1U, std::thread::hardware_concurrency()));
  // clang-format off
  return {"avifenc", "-j", threads, "--autotiling", "-c", "aom",
          "-s", std::to_string(ruded::images::kAvifEncoderSpeed),
          "--min", q, "--max", q, "--minalpha", q, "--maxalpha", q,
          "-y", "444", "-d", "8", "--cicp", "1/13/6", "-r", "full",
          page.resized_png.string(), (fixtures().dir / "avifenc-out.avif").string()};
  // clang-format on
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Peak RSS growth and time of one conversion in a fresh process (this binary started
// again with kRssMode), so no heap this process has warmed up hides any of it. Baseline:
// before the source is read.
constexpr std::string_view kRssMode = "--rss-growth-of-conversion";

int report_rss_growth(const char* source_path) {
  const long before = status_kib("VmRSS");
  const auto source = read_all(source_path);
  const auto start = std::chrono::steady_clock::now();
  const auto result = ruded::images::decode_source_page(source, kReader);
  const auto stop = std::chrono::steady_clock::now();
  if (!result) return 1;
  std::printf("%ld %.6f\n", status_kib("VmHWM") - before, std::chrono::duration<double>(stop - start).count());
  return 0;
}

struct FreshRun {
  long rss_growth_kib = -1;
  double seconds = 0;
};

FreshRun convert_in_fresh_process(const Page& page) {
  const fs::path output = fixtures().dir / "rss-growth.txt";
  run({fs::read_symlink("/proc/self/exe").string(), std::string(kRssMode), page.source.string()}, false,
      output.c_str());
  std::ifstream in(output);
  FreshRun fresh;
  in >> fresh.rss_growth_kib >> fresh.seconds;
  return fresh;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_PageConversion(benchmark::State& state, std::size_t index) {
  const Page& page = fixtures().pages.at(index);
  const auto source = read_all(page.source);
  std::vector<double> ours;
  std::vector<double> theirs;
  std::size_t ours_bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = ruded::images::decode_source_page(source, kReader);
    const auto stop = std::chrono::steady_clock::now();
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      return;
    }
    ours_bytes = result->front().data.size();
    ours.push_back(std::chrono::duration<double>(stop - start).count());
    state.SetIterationTime(ours.back());
    theirs.push_back(run(avifenc_args(page)).seconds);
  }
  const long avifenc_rss_kib = run(avifenc_args(page), true).max_rss_kib;
  const double ours_s = median(ours);
  const double avifenc_s = median(theirs);
  const FreshRun fresh = convert_in_fresh_process(page);
  const double mib = 1024.0;
  state.counters["ours_s"] = ours_s;
  state.counters["avifenc_s"] = avifenc_s;
  state.counters["ratio"] = ours_s / avifenc_s;
  state.counters["ours_KiB"] = static_cast<double>(ours_bytes) / 1024.0;
  state.counters["avifenc_KiB"] = static_cast<double>(fs::file_size(fixtures().dir / "avifenc-out.avif")) / 1024.0;
  state.counters["source_MiB"] = static_cast<double>(source.size()) / (1024.0 * 1024.0);
  state.counters["rss_growth_MiB"] = static_cast<double>(fresh.rss_growth_kib) / mib;
  state.counters["ours_fresh_process_s"] = fresh.seconds;
  state.counters["ratio_fresh_process"] = fresh.seconds / avifenc_s;
  state.counters["avifenc_rss_MiB"] = static_cast<double>(avifenc_rss_kib) / mib;
  state.counters["rss_budget_MiB"] =
      static_cast<double>(source.size()) / (1024.0 * 1024.0) + 64.0 + static_cast<double>(avifenc_rss_kib) / mib;
}

BENCHMARK_CAPTURE(BM_PageConversion, jpeg_3200x5000, 0)
    ->UseManualTime()
    ->Iterations(ruded::bench::measured(5))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PageConversion, png_alpha_2400x3400, 1)
    ->UseManualTime()
    ->Iterations(ruded::bench::measured(5))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PageConversion, webp_1800x2600, 2)
    ->UseManualTime()
    ->Iterations(ruded::bench::measured(5))
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && argv[1] == kRssMode) return report_rss_growth(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

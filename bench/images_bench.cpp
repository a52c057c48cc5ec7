// Whole page conversion (decode + Lanczos3 + AVIF encode, the "reader" variant: at most
// 1800 px wide, quality 78) of real-sized pages, against two anchors with the same codec
// (aom), speed, quantizers, YUV format (4:4:4, 8-bit), CICP (1/13/6, full range), thread
// count and automatic tiling:
//   anchor      libavif's encoder in this process (RGB to YUV, then avifEncoderWrite, as
//               avifenc does) on the very pixels our resampler makes, read and scaled
//               beforehand: the encode alone, the floor of what a conversion can cost;
//   avifenc     Debian's avifenc on a PNG of the resized pixels, the whole tool run with
//               its process start, PNG read and file write, for reference.
//
// Each iteration runs ours, then the anchor, then avifenc, so all see the same machine
// load. Reported per page: medians ours_s, anchor_s (of which anchor_yuv_s is its RGB to
// YUV, on one thread as in avifenc), avifenc_s; ratio (ours ÷ anchor of
// the same iteration, goal ≤ 1.05) as its median with ratio_min and ratio_max; ratio_avifenc;
// and, from one run of each in a fresh process, rss_growth_MiB of a conversion (peak RSS
// over the process before it loaded the source) beside anchor_rss_growth_MiB (the
// encode's own, over the process holding the resized pixels), full_rgba_MiB (the
// source's decoded size, which the conversion no longer holds for JPEG and PNG), and the
// peak of decoding and scaling alone, before any encode: strip_scaling_rss_growth_MiB
// (rows straight into the resampler, which also fills the encoder's YCbCr frame) against whole_scaling_rss_growth_MiB (full-size
// decode, then resize_lanczos3; WebP always takes it), with their times in that fresh
// process (strip_scaling_s, whole_scaling_s).
//
// The pages are made at start-up with ImageMagick, cjpeg and cwebp (about half a minute).
// On a shared machine pin it and repeat: taskset -c 2,3 ruded_images_bench
// --benchmark_repetitions=5.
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

#include <avif/avif.h>

#include "bench_smoke.hpp"
#include "native/images/detail/source_decoder.hpp"
#include "native/images/detail/strip_conversion.hpp"
#include "native/images/lanczos_resize.hpp"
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

// The source decoded whole and scaled by our resampler: the anchor's input.
ruded::images::RgbaImage resized_pixels(const fs::path& path, const ruded::Bytes& source) {
  namespace detail = ruded::images::detail;
  constexpr detail::PixelLimits limits{ruded::images::kMaxImageSide, ruded::images::kPixelMemoryLimitBytes};
  auto image = path.extension() == ".jpg"   ? detail::decode_jpeg(source, limits)
               : path.extension() == ".png" ? detail::decode_png(source, limits)
                                            : detail::decode_webp(source, limits);
  if (!image) throw std::runtime_error("decode failed: " + image.error());
  auto resized = ruded::images::resize_lanczos3(
      *image, ruded::images::variant_size(image->width(), image->height(), kReader[0].max_width));
  if (!resized) throw std::runtime_error("resize failed");
  return std::move(*resized);
}

// What avifenc does after reading its PNG: RGB to YUV and one avifEncoderWrite, with the
// settings of avifenc_args().
std::size_t anchor_encode(const ruded::images::RgbaImage& pixels, double* yuv_seconds = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  avifImage* image = avifImageCreate(pixels.width(), pixels.height(), 8, AVIF_PIXEL_FORMAT_YUV444);
  image->yuvRange = AVIF_RANGE_FULL;
  image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
  image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
  image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.ignoreAlpha = pixels.is_opaque() ? AVIF_TRUE : AVIF_FALSE;
  rgb.pixels = const_cast<std::uint8_t*>(pixels.pixels().data());
  rgb.rowBytes = static_cast<std::uint32_t>(pixels.row_bytes());
  if (avifImageRGBToYUV(image, &rgb) != AVIF_RESULT_OK) throw std::runtime_error("RGB to YUV failed");
  if (yuv_seconds != nullptr) {
    *yuv_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  avifEncoder* encoder = avifEncoderCreate();
  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  encoder->maxThreads = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  encoder->autoTiling = AVIF_TRUE;
  encoder->speed = ruded::images::kAvifEncoderSpeed;
  const int q = ruded::images::avif_quantizer_for_quality(kReader[0].quality);
  encoder->minQuantizer = encoder->maxQuantizer = encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = q;
  avifRWData output = AVIF_DATA_EMPTY;
  const avifResult result = avifEncoderWrite(encoder, image, &output);
  const std::size_t size = output.size;
  avifRWDataFree(&output);
  avifEncoderDestroy(encoder);
  avifImageDestroy(image);
  if (result != AVIF_RESULT_OK) throw std::runtime_error("anchor encode failed");
  return size;
}

constexpr std::string_view kAnchorRssMode = "--rss-growth-of-anchor";

// The anchor's peak RSS growth over a process that already holds the resized pixels.
int report_anchor_rss_growth(const char* source_path) {
  const auto pixels = resized_pixels(source_path, read_all(source_path));
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // peak RSS := current RSS
  const long before = status_kib("VmRSS");
  anchor_encode(pixels);
  std::printf("%ld 0\n", status_kib("VmHWM") - before);
  return 0;
}

constexpr std::string_view kStripRssMode = "--rss-growth-of-strip-scaling";
constexpr std::string_view kWholeRssMode = "--rss-growth-of-whole-scaling";

// Peak RSS growth of decoding and scaling alone, before any encode: through the strips
// (JPEG and PNG) or through a full-size decode and resize_lanczos3.
int report_scaling_rss_growth(const char* source_path, bool strips) {
  namespace detail = ruded::images::detail;
  const fs::path path(source_path);
  const long before = status_kib("VmRSS");
  const auto source = read_all(path);
  const auto start = std::chrono::steady_clock::now();
  constexpr detail::PixelLimits limits{ruded::images::kMaxImageSide, ruded::images::kPixelMemoryLimitBytes};
  if (strips) {
    auto rows =
        path.extension() == ".jpg" ? detail::open_jpeg_rows(source, limits) : detail::open_png_rows(source, limits);
    if (!rows || !*rows) return 1;
    const auto size = (*rows)->size();
    const ruded::images::ImageSize target = ruded::images::variant_size(size.width, size.height, kReader[0].max_width);
    auto run = detail::resize_in_strips(**rows, std::span(&target, 1), !(*rows)->known_opaque());
    if (run.outcome != detail::StripRun::Outcome::Done) return 1;
  } else {
    const auto pixels = resized_pixels(path, source);
  }
  const auto stop = std::chrono::steady_clock::now();
  std::printf("%ld %.6f\n", status_kib("VmHWM") - before, std::chrono::duration<double>(stop - start).count());
  return 0;
}

struct FreshRun {
  long rss_growth_kib = -1;
  double seconds = 0;
};

FreshRun convert_in_fresh_process(const Page& page, std::string_view mode = kRssMode) {
  const fs::path output = fixtures().dir / "rss-growth.txt";
  run({fs::read_symlink("/proc/self/exe").string(), std::string(mode), page.source.string()}, false, output.c_str());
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
  const auto pixels = resized_pixels(page.source, source);
  std::vector<double> ours;
  std::vector<double> anchor;
  std::vector<double> anchor_yuv;
  std::vector<double> theirs;
  std::vector<double> ratios;
  std::size_t ours_bytes = 0;
  std::size_t anchor_bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = ruded::images::decode_source_page(source, kReader);
    const auto stop = std::chrono::steady_clock::now();
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      return;
    }
    ours_bytes = result->front().data.size();
    result->clear();
    ours.push_back(std::chrono::duration<double>(stop - start).count());
    state.SetIterationTime(ours.back());
    const auto anchor_start = std::chrono::steady_clock::now();
    anchor_bytes = anchor_encode(pixels, &anchor_yuv.emplace_back());
    anchor.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - anchor_start).count());
    ratios.push_back(ours.back() / anchor.back());
    theirs.push_back(run(avifenc_args(page)).seconds);
  }
  const long avifenc_rss_kib = run(avifenc_args(page), true).max_rss_kib;
  const double ours_s = median(ours);
  const double avifenc_s = median(theirs);
  const FreshRun fresh = convert_in_fresh_process(page);
  const FreshRun fresh_anchor = convert_in_fresh_process(page, kAnchorRssMode);
  const FreshRun whole_scaling = convert_in_fresh_process(page, kWholeRssMode);
  const FreshRun strip_scaling =
      page.source.extension() == ".webp" ? whole_scaling : convert_in_fresh_process(page, kStripRssMode);
  const double mib = 1024.0;
  state.counters["ours_s"] = ours_s;
  state.counters["anchor_s"] = median(anchor);
  state.counters["anchor_yuv_s"] = median(anchor_yuv);
  state.counters["avifenc_s"] = avifenc_s;
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["ratio_avifenc"] = ours_s / avifenc_s;
  state.counters["ours_KiB"] = static_cast<double>(ours_bytes) / 1024.0;
  state.counters["anchor_KiB"] = static_cast<double>(anchor_bytes) / 1024.0;
  state.counters["source_MiB"] = static_cast<double>(source.size()) / (1024.0 * 1024.0);
  state.counters["full_rgba_MiB"] = static_cast<double>(std::size_t{page.width} * page.height * 4) / (1024.0 * 1024.0);
  state.counters["rss_growth_MiB"] = static_cast<double>(fresh.rss_growth_kib) / mib;
  state.counters["anchor_rss_growth_MiB"] = static_cast<double>(fresh_anchor.rss_growth_kib) / mib;
  state.counters["whole_scaling_rss_growth_MiB"] = static_cast<double>(whole_scaling.rss_growth_kib) / mib;
  state.counters["strip_scaling_rss_growth_MiB"] = static_cast<double>(strip_scaling.rss_growth_kib) / mib;
  state.counters["ours_fresh_process_s"] = fresh.seconds;
  state.counters["strip_scaling_s"] = strip_scaling.seconds;
  state.counters["whole_scaling_s"] = whole_scaling.seconds;
  state.counters["avifenc_rss_MiB"] = static_cast<double>(avifenc_rss_kib) / mib;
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
  if (argc == 3 && argv[1] == kAnchorRssMode) return report_anchor_rss_growth(argv[2]);
  if (argc == 3 && argv[1] == kStripRssMode) return report_scaling_rss_growth(argv[2], true);
  if (argc == 3 && argv[1] == kWholeRssMode) return report_scaling_rss_growth(argv[2], false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

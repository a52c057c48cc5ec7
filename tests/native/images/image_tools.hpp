// Helpers for the image integration tests: running the independent tools (ImageMagick,
// cjpeg, cwebp, avifdec, Debian's python3) without a shell, reading pixels back through
// ImageMagick, and PSNR.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "native/encoding/bytes.hpp"
#include "native/images/rgba_image.hpp"

extern char** environ;

namespace ruded::images::testing {

struct ToolRun {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

inline ToolRun run_tool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  ToolRun run;
  char buffer[65536];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    run.output.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  if (spawned != 0) return {127, "cannot start " + args[0]};
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Runs a tool that must succeed; a failure is reported against the calling test.
inline std::string must_run(const std::vector<std::string>& args) {
  const ToolRun run = run_tool(args);
  std::string line;
  for (const auto& arg : args) line += arg + " ";
  EXPECT_EQ(run.exit_code, 0) << line << "\n" << run.output;
  return run.output;
}

inline Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_bytes(const std::filesystem::path& path, ByteView bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes pixels;  // 8-bit straight RGBA
};

// The pixels of any file ImageMagick reads (after `options`, e.g. a resize), as 8-bit
// sRGB with alpha, through a PAM on the tool's stdout.
inline Rgba read_with_imagemagick(const std::filesystem::path& path, const std::vector<std::string>& options = {}) {
  std::vector<std::string> args{"convert", path.string(), "-colorspace", "sRGB"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"-alpha", "set", "-type", "TrueColorAlpha", "-depth", "8", "pam:-"});
  const ToolRun run = run_tool(args);
  EXPECT_EQ(run.exit_code, 0) << run.output.substr(0, 500);
  Rgba image;
  const auto end = run.output.find("ENDHDR\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no PAM from convert " << path;
    return image;
  }
  std::istringstream header(run.output.substr(0, end));
  std::string key;
  std::string value;
  while (header >> key) {
    if (key == "WIDTH") header >> image.width;
    if (key == "HEIGHT") header >> image.height;
    if (key == "DEPTH" && (header >> value) && value != "4") ADD_FAILURE() << "PAM depth " << value;
  }
  const std::string_view body = std::string_view(run.output).substr(end + 7);
  if (body.size() != std::size_t{image.width} * image.height * 4) {
    ADD_FAILURE() << "PAM body of " << body.size() << " bytes for " << image.width << "x" << image.height;
    return image;
  }
  image.pixels = to_bytes(body);
  return image;
}

inline RgbaImage to_image(const Rgba& raw) {
  auto image = RgbaImage::allocate(raw.width, raw.height);
  std::copy(raw.pixels.begin(), raw.pixels.end(), image->pixels().begin());
  return std::move(*image);
}

inline Rgba to_raw(const RgbaImage& image) {
  return {image.width(), image.height(), Bytes(image.pixels().begin(), image.pixels().end())};
}

// PSNR in dB over the colour premultiplied by alpha and the alpha itself, so the colour
// of (nearly) transparent pixels, which nothing shows, does not count.
inline double psnr(const Rgba& a, const Rgba& b) {
  if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size() || a.pixels.empty()) {
    ADD_FAILURE() << "size " << a.width << "x" << a.height << " against " << b.width << "x" << b.height;
    return 0;
  }
  double squared = 0;
  for (std::size_t i = 0; i < a.pixels.size(); i += 4) {
    const double alpha_a = a.pixels[i + 3] / 255.0;
    const double alpha_b = b.pixels[i + 3] / 255.0;
    for (std::size_t c = 0; c < 3; ++c) {
      const double d = a.pixels[i + c] * alpha_a - b.pixels[i + c] * alpha_b;
      squared += d * d;
    }
    const double d = static_cast<double>(a.pixels[i + 3]) - b.pixels[i + 3];
    squared += d * d;
  }
  const double mse = squared / static_cast<double>(a.pixels.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace ruded::images::testing

#include "native/images/lanczos_resize.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <new>
#include <numbers>
#include <system_error>
#include <thread>
#include <vector>

namespace ruded::images {

namespace {

constexpr double kLobes = 3.0;
// Below this many output rows per thread, starting a thread costs more than it saves.
constexpr std::uint32_t kMinRowsPerBand = 64;
constexpr unsigned kMaxBands = 16;

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-12) return 1.0;
  if (x >= kLobes) return 0.0;
  const double pi_x = std::numbers::pi * x;
  return kLobes * std::sin(pi_x) * std::sin(pi_x / kLobes) / (pi_x * pi_x);
}

// The taps of one pass: output i reads input samples first[i] … first[i] + count − 1
// with weights[i × count …]. Every output has the same count (shorter windows are padded
// with zero weights) so the inner loops have a fixed length.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<float> weights;
  std::uint32_t count = 0;
};

Taps make_taps(std::uint32_t in_size, std::uint32_t out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double widen = std::max(scale, 1.0);
  const double support = kLobes * widen;

  struct Window {
    std::int64_t left;
    std::int64_t right;
  };
  std::vector<Window> windows(out_size);
  std::int64_t widest = 1;
  for (std::uint32_t i = 0; i < out_size; ++i) {
    const double centre = (i + 0.5) * scale;
    const auto left = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(centre - support + 0.5)));
    auto right = std::min<std::int64_t>(in_size, static_cast<std::int64_t>(std::floor(centre + support + 0.5)));
    right = std::max(right, left + 1);
    windows[i] = {left, right};
    widest = std::max(widest, right - left);
  }

  Taps taps;
  taps.count = static_cast<std::uint32_t>(std::min<std::int64_t>(widest, in_size));
  taps.first.resize(out_size);
  taps.weights.assign(std::size_t{out_size} * taps.count, 0.0F);
  std::vector<double> raw(taps.count);
  for (std::uint32_t i = 0; i < out_size; ++i) {
    const double centre = (i + 0.5) * scale;
    const auto [left, right] = windows[i];
    // Shift the padded window left where it would run past the last input sample.
    const std::int64_t first = std::min<std::int64_t>(left, in_size - taps.count);
    double sum = 0.0;
    for (std::uint32_t k = 0; k < taps.count; ++k) {
      const std::int64_t j = first + k;
      raw[k] = (j >= left && j < right) ? lanczos3((static_cast<double>(j) + 0.5 - centre) / widen) : 0.0;
      sum += raw[k];
    }
    if (sum == 0.0) {  // cannot happen for Lanczos3 windows; keeps the nearest sample
      raw[static_cast<std::size_t>(
          std::clamp<std::int64_t>(static_cast<std::int64_t>(centre) - first, 0, taps.count - 1))] = 1.0;
      sum = 1.0;
    }
    taps.first[i] = static_cast<std::uint32_t>(first);
    for (std::uint32_t k = 0; k < taps.count; ++k) {
      taps.weights[std::size_t{i} * taps.count + k] = static_cast<float>(raw[k] / sum);
    }
  }
  return taps;
}

struct Pixel {
  float c[4];
};

// Scratch rows of one band of output rows, allocated before its thread starts.
struct BandBuffers {
  std::vector<Pixel> input_row;  // one source row, as floats (premultiplied)
  std::vector<Pixel> ring;       // the last `vertical.count` horizontally filtered rows
  std::vector<Pixel> sum_row;    // one output row before rounding
};

struct Job {
  const RgbaImage& source;
  RgbaImage& target;
  const Taps& horizontal;
  const Taps& vertical;
  bool premultiply;
};

// Source samples [begin, end) of one row as floats, premultiplied when asked; out[0]
// is sample `begin`.
void load_row(std::span<const std::uint8_t> bytes, bool premultiply, std::size_t begin, std::size_t end, Pixel* out) {
  if (premultiply) {
    for (std::size_t x = begin; x < end; ++x) {
      const std::uint8_t* p = &bytes[x * 4];
      const float alpha = p[3] * (1.0F / 255.0F);
      out[x - begin] = {{p[0] * alpha, p[1] * alpha, p[2] * alpha, static_cast<float>(p[3])}};
    }
  } else {
    for (std::size_t x = begin; x < end; ++x) {
      const std::uint8_t* p = &bytes[x * 4];
      out[x - begin] = {{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]), 255.0F}};
    }
  }
}

// Output samples [begin, end) of one horizontally filtered row; `in` holds the source
// samples from `in_begin` on, and out[0] is sample `begin`.
void filter_row(const Taps& taps, const Pixel* in, std::size_t in_begin, Pixel* out, std::size_t begin,
                std::size_t end) {
  const std::uint32_t count = taps.count;
  for (std::size_t x = begin; x < end; ++x) {
    const Pixel* src = &in[taps.first[x] - in_begin];
    const float* w = &taps.weights[x * count];
    float r = 0.0F, g = 0.0F, b = 0.0F, a = 0.0F;
    for (std::uint32_t k = 0; k < count; ++k) {
      r += w[k] * src[k].c[0];
      g += w[k] * src[k].c[1];
      b += w[k] * src[k].c[2];
      a += w[k] * src[k].c[3];
    }
    out[x - begin] = {{r, g, b, a}};
  }
}

std::uint8_t to_byte(float value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0F, 255.0F) + 0.5F); }

// Rounds one row of sums into output samples begin, begin + 1, … of `out`.
void store_row(const std::vector<Pixel>& sums, bool premultiply, std::span<std::uint8_t> out, std::size_t begin) {
  for (std::size_t i = 0; i < sums.size(); ++i) {
    const Pixel& p = sums[i];
    std::uint8_t* q = &out[(begin + i) * 4];
    if (!premultiply) {
      q[0] = to_byte(p.c[0]);
      q[1] = to_byte(p.c[1]);
      q[2] = to_byte(p.c[2]);
      q[3] = 0xFF;
      continue;
    }
    const std::uint8_t alpha = to_byte(p.c[3]);
    if (alpha == 0) {
      q[0] = q[1] = q[2] = q[3] = 0;
      continue;
    }
    const float unpremultiply = 255.0F / p.c[3];
    q[0] = to_byte(p.c[0] * unpremultiply);
    q[1] = to_byte(p.c[1] * unpremultiply);
    q[2] = to_byte(p.c[2] * unpremultiply);
    q[3] = alpha;
  }
}

// One output row from the `taps.count` filtered rows of its window in `ring` (rows of
// `width` samples, source row r at r % count).
void sum_window(const Taps& vertical, const std::vector<Pixel>& ring, std::size_t width, std::uint32_t y,
                std::vector<Pixel>& sums) {
  const std::uint32_t ring_rows = vertical.count;
  const std::uint32_t first = vertical.first[y];
  const float* w = &vertical.weights[std::size_t{y} * ring_rows];
  std::fill(sums.begin(), sums.end(), Pixel{});
  for (std::uint32_t k = 0; k < ring_rows; ++k) {
    const Pixel* src = &ring[((first + k) % ring_rows) * width];
    const float weight = w[k];
    for (std::size_t x = 0; x < width; ++x) {
      for (int c = 0; c < 4; ++c) sums[x].c[c] += weight * src[x].c[c];
    }
  }
}

// Output rows [begin, end): each needs `vertical.count` consecutive horizontally
// filtered source rows, and the window only moves down, so a ring of that many rows
// holds them all and every source row is filtered once per band.
void run_band(const Job& job, BandBuffers& buffers, std::uint32_t begin, std::uint32_t end) {
  const std::size_t out_width = job.target.width();
  const std::uint32_t ring_rows = job.vertical.count;
  std::uint32_t next_source_row = job.vertical.first[begin];
  for (std::uint32_t y = begin; y < end; ++y) {
    const std::uint32_t first = job.vertical.first[y];
    next_source_row = std::max(next_source_row, first);
    for (; next_source_row < first + ring_rows; ++next_source_row) {
      load_row(job.source.row(next_source_row), job.premultiply, 0, job.source.width(), buffers.input_row.data());
      filter_row(job.horizontal, buffers.input_row.data(), 0, &buffers.ring[(next_source_row % ring_rows) * out_width],
                 0, out_width);
    }
    sum_window(job.vertical, buffers.ring, out_width, y, buffers.sum_row);
    store_row(buffers.sum_row, job.premultiply, job.target.row(y), 0);
  }
}

}  // namespace

std::optional<RgbaImage> resize_lanczos3(const RgbaImage& source, ImageSize size) {
  assert(size.width >= 1 && size.height >= 1);
  auto target = RgbaImage::allocate(size.width, size.height);
  if (!target) return std::nullopt;

  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  const unsigned bands = std::clamp(size.height / kMinRowsPerBand, 1U, std::min(cores, kMaxBands));
  Taps horizontal;
  Taps vertical;
  std::vector<BandBuffers> buffers;
  std::vector<std::jthread> workers;
  try {
    buffers.resize(bands);
    workers.reserve(bands - 1);
    horizontal = make_taps(source.width(), size.width);
    vertical = make_taps(source.height(), size.height);
    for (auto& band : buffers) {
      band.input_row.resize(source.width());
      band.ring.resize(std::size_t{vertical.count} * size.width);
      band.sum_row.resize(size.width);
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }

  const Job job{source, *target, horizontal, vertical, !source.is_opaque()};
  const auto band_begin = [&](unsigned band) {
    return static_cast<std::uint32_t>(std::uint64_t{size.height} * band / bands);
  };
  for (unsigned band = 1; band < bands; ++band) {
    try {
      workers.emplace_back([&job, &buffers, band, begin = band_begin(band), end = band_begin(band + 1)] {
        run_band(job, buffers[band], begin, end);
      });
    } catch (const std::system_error&) {
      run_band(job, buffers[band], band_begin(band), band_begin(band + 1));  // no thread to be had: do it here
    }
  }
  run_band(job, buffers[0], 0, band_begin(1));
  workers.clear();  // joins
  return target;
}

}  // namespace ruded::images

namespace ruded::images {

namespace {

// Narrower bands than this cost more in per-row bookkeeping than their thread saves.
constexpr std::uint32_t kMinColumnsPerBand = 64;

// Output columns [begin, end) of every output row, reading source columns
// [in_begin, in_end).
struct ColumnBand {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::uint32_t in_begin = 0;
  std::uint32_t in_end = 0;
  std::uint32_t next_output_row = 0;
  std::vector<Pixel> input_row;
  std::vector<Pixel> ring;  // the last `vertical.count` filtered rows, end − begin samples each
  std::vector<Pixel> sum_row;
};

}  // namespace

namespace detail {

struct StripResizeState {
  RgbaImage target;
  Taps horizontal;
  Taps vertical;
  bool premultiply = false;
  std::vector<ColumnBand> bands;
};

}  // namespace detail

StripResize::StripResize(std::unique_ptr<detail::StripResizeState> state) : state_(std::move(state)) {}
StripResize::StripResize(StripResize&&) noexcept = default;
StripResize& StripResize::operator=(StripResize&&) noexcept = default;
StripResize::~StripResize() = default;

std::optional<StripResize> StripResize::create(ImageSize source, ImageSize target, bool premultiply, unsigned bands) {
  assert(target.width >= 1 && target.height >= 1 && source.width >= 1 && source.height >= 1);
  auto image = RgbaImage::allocate(target.width, target.height);
  if (!image) return std::nullopt;
  try {
    auto state =
        std::make_unique<detail::StripResizeState>(detail::StripResizeState{std::move(*image),
                                                                            make_taps(source.width, target.width),
                                                                            make_taps(source.height, target.height),
                                                                            premultiply,
                                                                            {}});
    const unsigned count = std::clamp(target.width / kMinColumnsPerBand, 1U, std::max(1U, bands));
    state->bands.resize(count);
    for (unsigned i = 0; i < count; ++i) {
      ColumnBand& band = state->bands[i];
      band.begin = static_cast<std::uint32_t>(std::uint64_t{target.width} * i / count);
      band.end = static_cast<std::uint32_t>(std::uint64_t{target.width} * (i + 1) / count);
      band.in_begin = state->horizontal.first[band.begin];
      band.in_end = state->horizontal.first[band.end - 1] + state->horizontal.count;
      band.input_row.resize(band.in_end - band.in_begin);
      band.ring.resize(std::size_t{state->vertical.count} * (band.end - band.begin));
      band.sum_row.resize(band.end - band.begin);
    }
    return StripResize(std::move(state));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

unsigned StripResize::band_count() const { return static_cast<unsigned>(state_->bands.size()); }

void StripResize::push_row(unsigned band_index, std::uint32_t y, std::span<const std::uint8_t> row) {
  detail::StripResizeState& s = *state_;
  ColumnBand& band = s.bands[band_index];
  const std::uint32_t height = s.target.height();
  if (band.next_output_row >= height || y < s.vertical.first[band.next_output_row]) return;
  const std::size_t width = band.end - band.begin;
  const std::uint32_t ring_rows = s.vertical.count;
  load_row(row, s.premultiply, band.in_begin, band.in_end, band.input_row.data());
  filter_row(s.horizontal, band.input_row.data(), band.in_begin, &band.ring[(y % ring_rows) * width], band.begin,
             band.end);
  while (band.next_output_row < height && s.vertical.first[band.next_output_row] + ring_rows - 1 <= y) {
    sum_window(s.vertical, band.ring, width, band.next_output_row, band.sum_row);
    store_row(band.sum_row, s.premultiply, s.target.row(band.next_output_row), band.begin);
    ++band.next_output_row;
  }
}

std::pair<std::uint32_t, std::uint32_t> StripResize::band_columns(unsigned band) const {
  return {state_->bands[band].begin, state_->bands[band].end};
}

std::uint32_t StripResize::rows_done(unsigned band) const { return state_->bands[band].next_output_row; }

const RgbaImage& StripResize::image() const { return state_->target; }

RgbaImage StripResize::take() { return std::move(state_->target); }

}  // namespace ruded::images

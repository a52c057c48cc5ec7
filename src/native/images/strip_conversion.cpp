#include "native/images/detail/strip_conversion.hpp"

#include <algorithm>
#include <expected>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "native/images/detail/usable_cores.hpp"
#include "native/images/lanczos_resize.hpp"

namespace ruded::images::detail {

namespace {

// 16 rows of a 4,000-pixel-wide page are 256 KiB: a strip stays in the workers' caches,
// and four of them let the decoder run ahead while the slowest band catches up.
constexpr std::uint32_t kStripRows = 16;
constexpr std::uint32_t kStripSlots = 4;
constexpr unsigned kMaxWorkers = 16;

bool all_opaque(const std::uint8_t* rows, std::size_t bytes) {
  std::uint8_t all = 0xFF;
  for (std::size_t i = 3; i < bytes; i += RgbaImage::kChannels) all &= rows[i];
  return all == 0xFF;
}

// The hand-over between the decoding thread and the workers. Strip s lives in slot
// s % kStripSlots; the decoder refills a slot once every worker is done with it.
struct Hand {
  std::mutex mutex;
  std::condition_variable decoded;
  std::condition_variable released;
  std::uint32_t strips_ready = 0;
  std::uint32_t readers_left[kStripSlots] = {};
  bool stop = false;
};

struct Strips {
  std::vector<std::uint8_t> buffer;  // kStripSlots strips of kStripRows rows
  std::size_t row_bytes = 0;
  std::uint32_t height = 0;
  [[nodiscard]] std::uint8_t* slot(std::uint32_t strip) {
    return buffer.data() + std::size_t{strip % kStripSlots} * kStripRows * row_bytes;
  }
  [[nodiscard]] std::uint32_t count() const { return (height + kStripRows - 1) / kStripRows; }
  [[nodiscard]] std::uint32_t rows_of(std::uint32_t strip) const {
    return std::min(kStripRows, height - strip * kStripRows);
  }
};

// Converts the output rows of `worker`'s band of each resizer finished since the last
// call; `converted[r]` counts those of resizer r already in its frame.
[[nodiscard]] std::expected<void, std::string> convert_finished(unsigned worker, std::vector<StripResize>& resizers,
                                                                std::vector<YuvFrame>& frames,
                                                                std::vector<std::uint32_t>& converted) {
  for (std::size_t r = 0; r < resizers.size(); ++r) {
    const StripResize& resizer = resizers[r];
    if (worker >= resizer.band_count()) continue;
    const std::uint32_t done = resizer.rows_done(worker);
    if (done == converted[r]) continue;
    const auto [first, last] = resizer.band_columns(worker);
    if (auto ok = convert_rectangle(frames[r], resizer.image(), {first, converted[r], last - first, done - converted[r]});
        !ok) {
      return ok;
    }
    converted[r] = done;
  }
  return {};
}

void work(unsigned worker, Hand& hand, Strips& strips, std::vector<StripResize>& resizers,
          std::vector<YuvFrame>& frames, std::string& error) {
  std::vector<std::uint32_t> converted(resizers.size(), 0);
  for (std::uint32_t strip = 0; strip < strips.count(); ++strip) {
    {
      std::unique_lock lock(hand.mutex);
      hand.decoded.wait(lock, [&] { return hand.stop || hand.strips_ready > strip; });
      if (hand.stop) return;
    }
    const std::uint8_t* rows = strips.slot(strip);
    for (std::uint32_t i = 0; i < strips.rows_of(strip); ++i) {
      const std::span<const std::uint8_t> row(rows + i * strips.row_bytes, strips.row_bytes);
      for (auto& resizer : resizers) {
        if (worker < resizer.band_count()) resizer.push_row(worker, strip * kStripRows + i, row);
      }
    }
    if (error.empty()) {
      if (auto ok = convert_finished(worker, resizers, frames, converted); !ok) error = std::move(ok.error());
    }
    std::lock_guard lock(hand.mutex);
    if (--hand.readers_left[strip % kStripSlots] == 0) hand.released.notify_one();
  }
}

StripRun ended(StripRun::Outcome outcome, std::string error = {}) { return {outcome, {}, {}, std::move(error)}; }

}  // namespace

StripRun resize_in_strips(RowReader& reader, std::span<const ImageSize> sizes, bool premultiply,
                          const Bytes& profile) {
  const ImageSize source = reader.size();
  const bool check_opaque = !premultiply && !reader.known_opaque();
  const unsigned wanted = std::min(usable_cores(), kMaxWorkers);

  Strips strips;
  strips.row_bytes = std::size_t{source.width} * RgbaImage::kChannels;
  strips.height = source.height;
  std::vector<StripResize> resizers;
  std::vector<YuvFrame> frames;
  unsigned workers_needed = 1;
  try {
    strips.buffer.resize(std::size_t{kStripSlots} * kStripRows * strips.row_bytes);
    resizers.reserve(sizes.size());
    frames.reserve(sizes.size());
    for (const ImageSize size : sizes) {
      auto resizer = StripResize::create(source, size, premultiply, wanted);
      if (!resizer) return ended(StripRun::Outcome::OutOfMemory);
      workers_needed = std::max(workers_needed, resizer->band_count());
      resizers.push_back(std::move(*resizer));
      // Only a premultiplied run can make pixels that are not opaque; whether it did is
      // known once every row is through.
      auto frame = make_frame(size.width, size.height, premultiply, profile);
      if (!frame) return ended(StripRun::Outcome::ConvertFailed, std::move(frame.error()));
      frames.push_back(std::move(*frame));
    }
  } catch (const std::bad_alloc&) {
    return ended(StripRun::Outcome::OutOfMemory);
  }

  Hand hand;
  const auto stop = [&hand] {
    std::lock_guard lock(hand.mutex);
    hand.stop = true;
    hand.decoded.notify_all();
  };
  std::vector<std::string> errors(workers_needed);
  std::vector<std::jthread> workers;
  try {
    workers.reserve(workers_needed);
    for (unsigned w = 0; w < workers_needed; ++w) {
      workers.emplace_back(
          [w, &hand, &strips, &resizers, &frames, &errors] { work(w, hand, strips, resizers, frames, errors[w]); });
    }
  } catch (const std::system_error&) {
    stop();
    return ended(StripRun::Outcome::NoThreads);  // the jthreads join here
  }

  for (std::uint32_t strip = 0; strip < strips.count(); ++strip) {
    {
      std::unique_lock lock(hand.mutex);
      hand.released.wait(lock, [&] { return hand.readers_left[strip % kStripSlots] == 0; });
    }
    std::uint8_t* rows = strips.slot(strip);
    const std::uint32_t count = strips.rows_of(strip);
    if (auto read = reader.read(rows, strips.row_bytes, count); !read) {
      stop();
      return ended(StripRun::Outcome::DecodeFailed, read.error());
    }
    if (check_opaque && !all_opaque(rows, count * strips.row_bytes)) {
      stop();
      return ended(StripRun::Outcome::NotOpaque);
    }
    std::lock_guard lock(hand.mutex);
    hand.readers_left[strip % kStripSlots] = workers_needed;
    hand.strips_ready = strip + 1;
    hand.decoded.notify_all();
  }
  workers.clear();  // joins once the last strip is through
  for (auto& error : errors) {
    if (!error.empty()) return ended(StripRun::Outcome::ConvertFailed, std::move(error));
  }

  StripRun run;
  run.images.reserve(resizers.size());
  for (std::size_t r = 0; r < resizers.size(); ++r) {
    run.images.push_back(resizers[r].take());
    // As to_yuv() does: an all-opaque alpha channel would only add an alpha item that
    // says "opaque".
    if (premultiply && run.images.back().is_opaque()) frames[r].drop_alpha();
  }
  run.frames = std::move(frames);
  return run;
}

}  // namespace ruded::images::detail

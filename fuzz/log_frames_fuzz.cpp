// The engine's multiplexed log stream: the frames, the error and what is left over are the same
// whether the stream arrives whole or cut at arbitrary points, and match a reference decoder.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "deploy/log_frames.hpp"

using namespace orvelan;
using fuzz::check;

namespace {
// The result of one decoding run, compared between runs: the frames in the order they came out,
// the decoder's error text if it stopped, and the count of bytes left unconsumed.
struct Outcome {
  std::vector<deploy::LogFrame> frames;
  std::optional<std::string> error;
  std::size_t pending = 0;
};

// Takes out every frame the decoder can complete so far; the split run calls it after each feed,
// so frames leave as early as possible and must still match the whole run.
void drain(deploy::LogFrameDecoder& d, Outcome& o) {
  while (auto f = d.next()) o.frames.push_back(std::move(*f));
}

// Independent decoder: an 8-byte header whose byte 0 is the stream kind and bytes 4 to 7 the
// big-endian payload length; bytes 1 to 3 are not examined.
Outcome reference(std::string_view s) {
  Outcome o;
  std::size_t i = 0;
  while (s.size() - i >= 8) {
    const auto* h = reinterpret_cast<const unsigned char*>(s.data() + i);
    std::uint32_t len = 0;
    // Big-endian length: bytes 00 00 01 02 give 1*256 + 2 = 258.
    for (int k = 4; k < 8; ++k) len = len * 256 + h[k];
    if (h[0] > 3 || len > deploy::LogFrameDecoder::kMaxFrame) {
      o.error = "corrupt";
      break;
    }
    // The loop condition guarantees at least 8 bytes remain, so this subtraction cannot wrap; a
    // frame cut short stops decoding without an error.
    if (s.size() - i - 8 < len) break;
    o.frames.push_back({static_cast<deploy::LogStreamKind>(h[0]), std::string(s.substr(i + 8, len))});
    i += 8 + len;
  }
  // Counts a partial header or payload, and after an error the bad header and everything behind
  // it.
  o.pending = s.size() - i;
  return o;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Up to 16 piece lengths, each 0 to 64; the remaining bytes are the stream itself.
  std::vector<std::size_t> cuts(in.ConsumeIntegralInRange<std::size_t>(0, 16));
  for (auto& c : cuts) c = in.ConsumeIntegralInRange<std::size_t>(0, 64);
  const std::string stream = in.ConsumeRemainingBytesAsString();

  Outcome whole;
  deploy::LogFrameDecoder d1;
  d1.feed(stream);
  drain(d1, whole);
  whole.error = d1.error();
  whole.pending = d1.pending();

  Outcome split;
  deploy::LogFrameDecoder d2;
  std::size_t at = 0, k = 0;
  while (at < stream.size()) {
    // Each piece is its cut plus one, so it is never empty and the loop always advances; the cuts
    // repeat in turn (cuts {0, 3} give pieces 1, 4, 1, 4, …), and with no cuts the stream arrives
    // one byte at a time.
    const std::size_t n = cuts.empty() ? 1 : std::min(stream.size() - at, cuts[k++ % cuts.size()] + 1);
    d2.feed(std::string_view(stream).substr(at, n));
    at += n;
    drain(d2, split);
  }
  split.error = d2.error();
  split.pending = d2.pending();

  check(whole.frames == split.frames, "{} frames whole, {} split", whole.frames.size(), split.frames.size());
  check(whole.error == split.error, "error whole {}, split {}", whole.error.value_or("-"), split.error.value_or("-"));
  check(whole.pending == split.pending, "pending whole {}, split {}", whole.pending, split.pending);

  const Outcome ref = reference(stream);
  check(whole.frames == ref.frames, "{} frames, the reference {}", whole.frames.size(), ref.frames.size());
  // Only whether an error happened is compared, since the reference's error text is its own;
  // pending is compared only without an error.
  check(whole.error.has_value() == ref.error.has_value(), "error {}, the reference {}", whole.error.has_value(), ref.error.has_value());
  if (!ref.error) check(whole.pending == ref.pending, "pending {}, the reference {}", whole.pending, ref.pending);
  return 0;
}

// base64 throughput of the MIME coder, line by line as the gateway uses it: 57
// bytes into one 76-character line when encoding, one such line back when
// decoding. Counters are in bytes of binary data per second.
//
//   CodecBench [--benchmark_...]      (Google Benchmark options)
// With --write-sample FILE it writes the benchmark's data (8 MB) to FILE first,
// so that other tools can be timed on the very same bytes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/TMimeCoder.h"

namespace {

constexpr size_t kDataSize = 8 * 1024 * 1024;
constexpr int kLineBytes = 57;

const std::vector<unsigned char>& Data() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> bytes(kDataSize);
    std::mt19937 random(42);
    for (auto& b : bytes) b = static_cast<unsigned char>(random() & 0xFF);
    return bytes;
  }();
  return data;
}

void Base64Encode(benchmark::State& state) {
  TMimeCoder coder;
  coder.Init(0);
  const auto& data = Data();
  for (auto _ : state) {
    size_t total = 0;
    for (size_t at = 0; at < data.size(); at += kLineBytes) {
      const int length = static_cast<int>(std::min<size_t>(kLineBytes, data.size() - at));
      std::string line = coder.EncodeBlock(data.data() + at, length);
      total += line.size();
      benchmark::DoNotOptimize(line.data());
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(Base64Encode)->Unit(benchmark::kMillisecond);

void Base64Decode(benchmark::State& state) {
  TMimeCoder coder;
  coder.Init(0);
  const auto& data = Data();
  std::vector<std::string> lines;
  for (size_t at = 0; at < data.size(); at += kLineBytes) {
    const int length = static_cast<int>(std::min<size_t>(kLineBytes, data.size() - at));
    lines.push_back(coder.EncodeBlock(data.data() + at, length));
  }
  unsigned char out[128];
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string& line : lines) total += static_cast<size_t>(coder.DecodeLine(line, out));
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(Base64Decode)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--write-sample") == 0) {
      FILE* f = std::fopen(argv[i + 1], "wb");
      if (!f) return 1;
      const auto& data = Data();
      const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
      if (std::fclose(f) != 0 || !ok) return 1;
      // The remaining arguments go to the benchmark library.
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Cost of issuing and validating SAD tokens, and of the steps they are made of.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "core/sad/sad_manager.hpp"
#include "core/util/base64.hpp"

namespace {

using tavolet::SadManager;

// Built once with a fixed 32-byte key, so the benchmarks do not pay for construction on each
// iteration.
const SadManager& manager() {
  static const SadManager m(std::vector<uint8_t>(32, 0x5a));
  return m;
}

// Issued once, on the first call, by the same manager that later validates it.
const std::string& token() {
  static const std::string t = manager().issue("phone-1").value();
  return t;
}

void BM_Issue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(manager().issue("phone-1"));
}
BENCHMARK(BM_Issue);

void BM_Validate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(manager().validate(token(), "phone-1"));
}
BENCHMARK(BM_Validate);

// Refused before the MAC: decoding, parsing and the identifier comparison only.
void BM_ValidateWrongDevice(benchmark::State& state) {
  // The token was issued for phone-1, so asking for phone-2 makes the comparison fail.
  for (auto _ : state) benchmark::DoNotOptimize(manager().validate(token(), "phone-2"));
}
BENCHMARK(BM_ValidateWrongDevice);

// The nonce, identifier and number stay constant, so every iteration computes the MAC over the
// same input.
void BM_ComputeMac(benchmark::State& state) {
  std::array<uint8_t, 32> nonce{};
  for (auto _ : state) benchmark::DoNotOptimize(manager().compute_mac(nonce, "phone-1", 1'700'000'120));
}
BENCHMARK(BM_ComputeMac);

void BM_DecodeTokenText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavolet::base64::decode_url(token()));
}
BENCHMARK(BM_DecodeTokenText);

void BM_ParseTokenJson(benchmark::State& state) {
  // Decoded before the loop, so only the JSON parse is timed.
  auto bytes = tavolet::base64::decode_url(token()).value();
  const std::string json(bytes.begin(), bytes.end());
  for (auto _ : state) benchmark::DoNotOptimize(tavolet::json::from_slice<tavolet::SadToken>(json));
}
BENCHMARK(BM_ParseTokenJson);

void BM_WriteTokenText(benchmark::State& state) {
  // Validation also hands back the parsed token; it runs once here so that the loop times only the
  // writing.
  auto parsed = manager().validate(token(), "phone-1").value();
  for (auto _ : state) benchmark::DoNotOptimize(tavolet::sad_token_text(parsed));
}
BENCHMARK(BM_WriteTokenText);

void BM_DrawNonce(benchmark::State& state) {
  std::array<uint8_t, 32> nonce{};
  // Each draw goes into the same reused buffer, so the loop itself adds no allocation to the time.
  for (auto _ : state) benchmark::DoNotOptimize(tavolet::system_sad_environment().random(nonce));
}
BENCHMARK(BM_DrawNonce);

}  // namespace

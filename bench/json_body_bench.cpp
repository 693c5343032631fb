// The JSON body reader on a 2 MiB signHash body with a large hash array: the
// Content-Type check and the parse into SignHashRequest, as a request would run them.
#include <benchmark/benchmark.h>

#include "bench/sign_hash_body.hpp"
#include "core/csc/json_body.hpp"
#include "core/csc/records.hpp"

namespace tavolet {
namespace {

void BM_ReadSignHashBody(benchmark::State& state) {
  const std::string body = bench::sign_hash_body(max_body_size);
  size_t hashes = 0;
  for (auto _ : state) {
    bool json = is_json_content_type("application/json; charset=utf-8");
    auto request = json::from_slice<SignHashRequest>(body);
    if (!json || !request) state.SkipWithError("the body was refused");
    hashes = request->hash.size();
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["hashes"] = static_cast<double>(hashes);
}
BENCHMARK(BM_ReadSignHashBody)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavolet

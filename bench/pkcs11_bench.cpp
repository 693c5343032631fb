// The PKCS#11 module (dlopen'ed like a host does) against the bridge in-process on
// 127.0.0.1:9001 and the fake phone (50 ms scan, immediate answer):
//  - BM_SignThroughModuleVsDirect: each iteration signs the same digest once with the
//    module's C_Sign (CKM_ECDSA) and once as a plain CSC client (authorize + signHash
//    over HTTP); counters: the mean wall time of each, their difference (the module's
//    own cost on top of the bridge), and the CPU time the calling thread spent in each.
//  - BM_LoadListRead: dlopen, C_Initialize, C_GetSlotList (count and list: the phone
//    list and the certificate from the bridge), C_GetTokenInfo, C_OpenSession,
//    C_FindObjects and every object's CKA_VALUE / CKA_EC_POINT / CKA_LABEL, C_Finalize,
//    dlclose.
//  - BM_HostMemory: bench/pkcs11/host_memory.cpp, a small C++ host without OpenSSL of
//    its own, run against the same bridge: resident memory before loading the module
//    and after listing, reading and one signature.
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <p11-kit/pkcs11.h>

#include "core/json/json.hpp"
#include "pkcs11/bench_bridge.hpp"
#include "tests/support/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

CK_FUNCTION_LIST* load(void*& handle) {
  handle = ::dlopen(TAVOLET_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  return get && get(&f) == CKR_OK ? f : nullptr;
}

// The token's first slot, a session on it and its private key.
bool open(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE& session, CK_OBJECT_HANDLE& key) {
  CK_SLOT_ID slots[4];
  CK_ULONG n = 4;
  if (f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n != 1) return false;
  if (f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return false;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE match{CKA_CLASS, &cls, sizeof cls};
  CK_ULONG found = 0;
  f->C_FindObjectsInit(session, &match, 1);
  f->C_FindObjects(session, &key, 1, &found);
  f->C_FindObjectsFinal(session);
  return found == 1;
}

// authorize + signHash as a CSC client does it, on fresh connections like the module.
bool sign_directly(const std::string& hash_base64) {
  auto authorized = tavolet::testing::post(9001, "/csc/v2/credentials/authorize", R"({"credentialID":"phone-1"})");
  if (!authorized || authorized->status != 200) return false;
  auto token = tavolet::json::parse_value(authorized->body);
  auto reply = tavolet::testing::post(9001, "/csc/v2/signatures/signHash",
                                      R"({"credentialID":"phone-1","SAD":")" + token->find("SAD")->string +
                                          R"(","hash":[")" + hash_base64 + R"("],"hashAlgo":"2.16.840.1.101.3.4.2.1"})");
  return reply && reply->status == 200;
}

void BM_SignThroughModuleVsDirect(benchmark::State& state) {
  tavolet::bench::InProcessBridge bridge;
  void* handle = nullptr;
  CK_FUNCTION_LIST* f = load(handle);
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  if (!f || f->C_Initialize(nullptr) != CKR_OK || !open(f, session, key)) {
    state.SkipWithError("module not usable");
    return;
  }
  std::vector<CK_BYTE> digest(32, 0x5c);
  const std::string digest_base64 = "XFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFw=";
  std::vector<double> module_ms, direct_ms, differences;
  double module_cpu = 0, direct_cpu = 0;
  for (auto _ : state) {
    CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
    CK_BYTE signature[132];
    CK_ULONG length = sizeof signature;
    auto cpu = thread_cpu_ms();
    auto start = Clock::now();
    bool ok = f->C_SignInit(session, &m, key) == CKR_OK &&
              f->C_Sign(session, digest.data(), digest.size(), signature, &length) == CKR_OK;
    module_ms.push_back(since_ms(start));
    module_cpu += thread_cpu_ms() - cpu;
    cpu = thread_cpu_ms();
    start = Clock::now();
    ok = sign_directly(digest_base64) && ok;
    direct_ms.push_back(since_ms(start));
    direct_cpu += thread_cpu_ms() - cpu;
    differences.push_back(module_ms.back() - direct_ms.back());
    if (!ok) state.SkipWithError("a signature failed");
  }
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  const auto n = static_cast<double>(module_ms.size());
  state.counters["module_ms"] = mean(module_ms);
  state.counters["direct_ms"] = mean(direct_ms);
  state.counters["overhead_mean_ms"] = mean(differences);
  state.counters["overhead_median_ms"] = median(differences);
  state.counters["module_cpu_ms"] = n ? module_cpu / n : 0;
  state.counters["direct_cpu_ms"] = n ? direct_cpu / n : 0;
  f->C_Finalize(nullptr);
  ::dlclose(handle);
}
BENCHMARK(BM_SignThroughModuleVsDirect)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadListRead(benchmark::State& state) {
  tavolet::bench::InProcessBridge bridge;
  for (auto _ : state) {
    void* handle = nullptr;
    CK_FUNCTION_LIST* f = load(handle);
    CK_SLOT_ID slots[4];
    CK_ULONG n = 0;
    CK_SESSION_HANDLE session = 0;
    CK_TOKEN_INFO info;
    bool ok = f && f->C_Initialize(nullptr) == CKR_OK && f->C_GetSlotList(CK_TRUE, nullptr, &n) == CKR_OK && n == 1 &&
              f->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK && f->C_GetTokenInfo(slots[0], &info) == CKR_OK &&
              f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK &&
              f->C_FindObjectsInit(session, nullptr, 0) == CKR_OK;
    CK_OBJECT_HANDLE objects[8];
    CK_ULONG found = 0;
    ok = ok && f->C_FindObjects(session, objects, 8, &found) == CKR_OK && found == 3 &&
         f->C_FindObjectsFinal(session) == CKR_OK;
    for (CK_ULONG i = 0; ok && i < found; ++i) {
      CK_BYTE value[2048], point[200], label[64];
      CK_ATTRIBUTE attributes[] = {{CKA_VALUE, value, sizeof value}, {CKA_EC_POINT, point, sizeof point},
                                   {CKA_LABEL, label, sizeof label}};
      CK_RV rv = f->C_GetAttributeValue(session, objects[i], attributes, 3);
      ok = rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE;
    }
    if (f) f->C_Finalize(nullptr);
    if (handle) ::dlclose(handle);
    if (!ok) state.SkipWithError("load, list or read failed");
  }
}
BENCHMARK(BM_LoadListRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_HostMemory(benchmark::State& state) {
  tavolet::bench::InProcessBridge bridge;
  long before = 0, after = 0, added = 0;
  int crypto = 0;
  for (auto _ : state) {
    std::FILE* host = ::popen(PKCS11_HOST_MEMORY " " TAVOLET_PKCS11_MODULE, "r");
    const bool read = host && std::fscanf(host, "%ld %ld %ld %d", &before, &after, &added, &crypto) == 4;
    const int status = host ? ::pclose(host) : -1;
    if (!read) state.SkipWithError(("host failed with status " + std::to_string(status)).c_str());
  }
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["rss_after_kib"] = static_cast<double>(after);
  state.counters["added_kib"] = static_cast<double>(added);
  state.counters["libcrypto_loaded_by_module"] = crypto;
}
BENCHMARK(BM_HostMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

#pragma once
// A signHash request body of an exact size, with a large "hash" array of 32-byte
// digests in standard Base64 (44 characters each), for the body benchmarks.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavolet::bench {

inline std::string sign_hash_body(std::size_t size) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body = R"({"credentialID":"phone-1","SAD":"c2FkLXRva2VuLXRleHQ","hashAlgo":"2.16.840.1.101.3.4.2.1","hash":[)";
  const std::string tail = "]}";
  uint32_t state = 12345;
  bool first = true;
  // Each element is ,"<43 symbols>=" : 47 bytes (46 for the first).
  while (body.size() + 47 + tail.size() <= size) {
    if (!first) body += ',';
    first = false;
    body += '"';
    for (int i = 0; i < 43; ++i) {
      state = state * 1103515245u + 12345u;
      body += alphabet[(state >> 16) % 64];
    }
    body += "=\"";
  }
  body += tail;
  body.insert(body.size() - tail.size(), size - body.size(), ' ');  // pad to the exact size
  return body;
}

}  // namespace tavolet::bench

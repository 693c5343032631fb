#pragma once
// A paired phone's entry in devices.json, and the one step from a phone's whole reply
// to the written entry: nothing is written unless every check of the reply passes (a
// declined or refused reply is an error here; nothing is told to the phone).
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/pair/reply_check.hpp"
#include "core/pair/request.hpp"
#include "core/store/device_addition.hpp"
#include "core/store/paired_device.hpp"
#include "core/util/error.hpp"

namespace tavolet::pair {

// paired_at: seconds since 1970; last_unlock_at absent.
PairedDevice make_record(const PairedPhone& phone, std::string_view pc_name, std::string_view jwk, int64_t paired_at);

struct Recorded {
  PairedPhone phone;
  Addition addition;  // appended, or replaced in place (the phone was paired before)
};

// judge_reply against the exchange, then add_to_device_file with the record; the
// first failure's message, the file untouched.
Result<Recorded> record_reply(const Exchange& exchange, std::string_view reply,
                              const std::filesystem::path& devices_file, int64_t now);

}  // namespace tavolet::pair

// How the fake phone's answers through the real tavolet-service come back from C_Sign
// (each takes the service's 10 s scan).
#include <gtest/gtest.h>

#include "loaded_module.hpp"
#include "service_with_phone.hpp"

namespace tavolet {
namespace {

using namespace std::chrono_literals;

struct PhoneAnswer {
  std::string scenario;
  CK_RV rv;
};

// One run per scenario, each with its own service, phone and freshly initialized module. The
// module is declared after the service, so it is finalized while the service still runs.
class PhoneAnswers : public ::testing::TestWithParam<PhoneAnswer> {};

TEST_P(PhoneAnswers, ReachSignAsTheirReturnValue) {
  ASSERT_FALSE(testing::wait_for_port(9001, 0ms)) << "127.0.0.1:9001 is already taken";
  testing::ServiceWithPhone service(GetParam().scenario);
  ASSERT_TRUE(service.start({{"phone-1", service.certificate("Zoë")}}));
  testing::LoadedModule module;
  ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);
  auto session = module.open_session(module.slots(true).at(0));
  // The module hashes the three bytes itself, so the scenarios also cover a mechanism that takes
  // data and not a digest.
  auto result = testing::sign(module.functions(), session, module.private_key(session), CKM_ECDSA_SHA512, {{1, 2, 3}});
  EXPECT_EQ(result.rv, GetParam().rv) << service.log();
  EXPECT_TRUE(result.signature.empty());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PhoneAnswers,
                         ::testing::Values(PhoneAnswer{"reject", CKR_FUNCTION_REJECTED},
                                           PhoneAnswer{"not-in-range", CKR_TOKEN_NOT_PRESENT},
                                           PhoneAnswer{"non-json", CKR_DEVICE_ERROR}),
                         [](const auto& info) {
                           std::string name;
                           // GoogleTest accepts no hyphen in a parameter name, so "not-in-range"
                           // becomes "not_in_range".
                           for (char c : info.param.scenario) name += c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
}  // namespace tavolet

#pragma once
// The API's routes on the HTTP server:
//   GET, HEAD /csc/v2/info                    fixed reply
//   POST      /csc/v2/credentials/list        body not read
//   POST      /csc/v2/credentials/authorize   body read as AuthorizeRequest
//   POST      /csc/v2/credentials/info        body read as CredentialInfoRequest
//   POST      /csc/v2/signatures/signHash     body read as SignHashRequest
// Every handler call receives its own copy of the state.
#include "core/csc/sign_hash.hpp"
#include "core/csc/state.hpp"
#include "core/http/route.hpp"

namespace tavolet {

http::Router build_router(CscState state, SignHashSettings sign = {});

}  // namespace tavolet

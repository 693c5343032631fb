#pragma once
// GET /csc/v2/info: the fixed description of the service.
#include "core/http/reply.hpp"

namespace tavolet {

http::Reply info();

}  // namespace tavolet

// The one translation unit that compiles Asio's and Beast's out-of-line code
// (the library is built with separate compilation to keep builds short).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>

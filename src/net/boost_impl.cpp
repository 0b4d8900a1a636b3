// The one translation unit that compiles Asio, Asio's TLS layer and Beast
// (the rest of vx_net only sees their declarations), to keep builds short.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

// The runtime profiling pages under "/debug/pprof/", served by gperftools'
// CPU profiler. They are open to anyone who reaches the server's port.
//   /debug/pprof/          an index of the pages
//   /debug/pprof/cmdline   the command line, its arguments separated by NUL
//   /debug/pprof/profile   a CPU profile of ?seconds=N (30 by default, at
//                          most 60), in the format google-pprof reads
//   /debug/pprof/symbol    the pprof symbol protocol: GET says symbols are
//                          served, POST of "0xa+0xb..." names each address
//   /debug/pprof/trace     execution traces: not available (501)
#pragma once

#include <array>
#include <chrono>
#include <string_view>

#include "platform/error/error.h"
#include "platform/net/http.h"

namespace zubrik::pprof {

// The paths of the pages, the index first.
inline constexpr std::array<std::string_view, 5> kPagePaths = {
    "/debug/pprof/",       "/debug/pprof/cmdline", "/debug/pprof/profile",
    "/debug/pprof/symbol", "/debug/pprof/trace",
};

inline constexpr std::chrono::seconds kDefaultProfileSeconds{30};
inline constexpr std::chrono::seconds kMaxProfileSeconds{60};

// Registers the five pages in `handlers`.
Error RegisterPages(net::http::Handlers& handlers);

}  // namespace zubrik::pprof

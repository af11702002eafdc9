#pragma once

namespace zubrik::net {

// Makes a write to a connection that the peer reset an error value rather than
// a signal that ends the process. Called once by the entry point.
void IgnoreSigpipe();

}  // namespace zubrik::net

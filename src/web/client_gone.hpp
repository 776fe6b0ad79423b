// Whether the client of the request that a worker is running is still there.
//
// While a handler runs on a worker, the server watches the request's connection; once the
// client has closed it (or it broke), the reply can reach nobody, and long work may stop.
#pragma once

namespace talvo::web {

// True once the client of the request that the calling thread is running has closed its
// connection. Always false outside a handler run by the server on a worker (a request run
// on its connection's I/O thread, a test calling the application directly, any other thread).
bool client_gone() noexcept;

}  // namespace talvo::web

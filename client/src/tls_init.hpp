#pragma once

namespace halvoren {

// Initialises the TLS library and the HTTPS client once for the whole process, before any
// thread that may use them starts.
void init_tls_once();

}  // namespace halvoren
